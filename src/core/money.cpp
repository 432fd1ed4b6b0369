#include "core/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace wagbury::core {

namespace {

// Appends the integer part with a comma between each group of three digits.
void group_thousands(std::string_view digits, std::string& out) {
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
}

bool all_zero_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '.'; });
}

}  // namespace

std::string money_text(double amount, int decimals) {
    if (!std::isfinite(amount)) amount = 0.0;
    decimals = std::clamp(decimals, 0, 6);

    // The exact decimal expansion of the binary value, rounded to nearest
    // with ties to even (x.5 is exact in binary, so whole dollars meet ties
    // often), whatever the floating-point rounding mode.
    const double magnitude = std::fabs(amount);
    char buf[400];  // DBL_MAX has 309 integer digits
    const auto written = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, decimals);
    std::string_view text(buf, static_cast<std::size_t>(written.ptr - buf));

    std::string_view int_part = text.substr(0, text.find('.'));
    std::string_view frac_part = int_part.size() < text.size() ? text.substr(int_part.size()) : std::string_view();

    std::string out;
    out.reserve(text.size() + text.size() / 3 + 2);
    out += '$';
    if (std::signbit(amount) && !all_zero_digits(text)) out += '-';
    group_thousands(int_part, out);
    out += frac_part;
    return out;
}

std::string money_text(double amount) { return money_text(amount, 0); }

}  // namespace wagbury::core
