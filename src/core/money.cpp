#include "core/money.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace wagbury::core {

namespace {

// Inserts a comma between each group of three digits of the integer part.
std::string group_thousands(std::string_view digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

bool all_zero_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '.'; });
}

}  // namespace

std::string money_text(double amount, int decimals) {
    if (!std::isfinite(amount)) amount = 0.0;
    decimals = std::clamp(decimals, 0, 6);

    // snprintf gives the exact decimal expansion of the binary value, rounded
    // in the current rounding mode; it is to-nearest, ties to even, unless
    // someone changed it, so make sure for whole dollars where ties are
    // common (x.5 is exact in binary).
    double magnitude = std::fabs(amount);
    if (decimals == 0) {
        int old_mode = std::fegetround();
        if (old_mode != FE_TONEAREST) std::fesetround(FE_TONEAREST);
        magnitude = std::nearbyint(magnitude);
        if (old_mode != FE_TONEAREST) std::fesetround(old_mode);
    }
    char buf[400];  // DBL_MAX has 309 integer digits
    std::snprintf(buf, sizeof buf, "%.*f", decimals, magnitude);
    std::string_view text(buf);

    std::string_view int_part = text.substr(0, text.find('.'));
    std::string_view frac_part = int_part.size() < text.size() ? text.substr(int_part.size()) : std::string_view();

    std::string out = "$";
    if (std::signbit(amount) && !all_zero_digits(text)) out += '-';
    out += group_thousands(int_part);
    out += frac_part;
    return out;
}

std::string money_text(double amount) { return money_text(amount, 0); }

}  // namespace wagbury::core
