/*
 * Turns submitted customer and dog forms into validated values and writes them to the customers
 * and dogs tables. It builds the customer search, choice and contact queries, and keeps dog photo
 * files in the upload folder. _save_dogs needs an existing customer id, so the customer row is
 * written first by insert_customer or update_customer. _save_dogs then matches form rows to stored
 * dogs by id, recycles dogs left out and stores photos named after the dog id. Last, it copies the
 * first active dog into the customer's primary-dog columns. The overloads without a connection run
 * their connection version inside read_unit.
 */
#include "core/customers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/constants.hpp"
#include "core/money.hpp"
#include "core/paths.hpp"
#include "core/recycle.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace wagbury::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space that separates words of a file name.
bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// A missing field reads as empty text, so callers treat absent and blank inputs alike.
std::string field(const FormFields& form, std::string_view name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

// Turns a blank dog id into none, which _save_dogs treats as a new dog.
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

bool is_status(std::string_view s) { return std::find(STATUSES.begin(), STATUSES.end(), s) != STATUSES.end(); }

// LIKE pattern for "contains `text`", with the pattern characters of the
// text escaped by "\" so that they match themselves.
std::string contains_pattern(std::string_view text) {
    // For text 50%_off the pattern is %50\%\_off%, which the queries pair with ESCAPE '\'.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Copies the first active dog's five values into the customer's
// primary-dog columns (nulls when the customer has no active dog).
void refresh_primary_dog(Connection& db, std::int64_t customer_id) {
    // The ORDER BY sort_order, id picks the form's first row, because _save_dogs writes each row's
    // form position as sort_order; this must run after those writes.
    db.execute(
        "UPDATE customers SET (dog_name, dog_type, dog_behavior_id, behavior_explanation, dog_photo) = ("
        "  SELECT d.dog_name, d.dog_type, d.dog_behavior_id, d.behavior_explanation, d.dog_photo FROM dogs d"
        "  WHERE d.customer_id = customers.id AND d.is_deleted = 'N' ORDER BY d.sort_order, d.id LIMIT 1) "
        "WHERE id = ?",
        customer_id);
}

// Uploads are keyed by the row's form position, so row 2's file is dog_photo_2; a part with no
// file name counts as no upload.
const PhotoUpload* upload_for(const PhotoUploads& uploads, std::size_t index) {
    auto it = uploads.find("dog_photo_" + std::to_string(index));
    if (it == uploads.end() || it->second.filename.empty()) return nullptr;
    return &it->second;
}

}  // namespace

// ------------------------------------------------------------------ input

std::optional<double> parse_decimal(std::string_view text) {
    // An optional sign, then digits with an optional fraction. ' -12.5 ' gives -12.5, '.5' gives
    // 0.5 and '5.' gives 5, while '.', '-', '1e3' and '1,000' give none.
    std::string s = trim(text);
    std::string_view v = s;
    bool negative = false;
    // The sign is stripped by hand because from_chars rejects a leading '+'.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    // digits [ "." digits ] with at least one digit on either side of the point
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++int_digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && is_digit(v[i])) ++i, ++frac_digits;
    }
    if (i != v.size() || int_digits + frac_digits == 0) return std::nullopt;

    double value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::fixed);
    // Any from_chars error, such as a value beyond double range, gives none.
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::string s = trim(text);
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    // Only plain digits pass, so '12a', '' and a lone sign give none.
    if (v.empty() || !std::all_of(v.begin(), v.end(), is_digit)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // Magnitudes beyond int64 saturate rather than fail. '99999999999999999999' gives the maximum
    // and its negative the minimum. '-9223372036854775808' is one past the maximum magnitude and
    // lands exactly on the minimum.
    if (ec == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(max))
        return negative ? std::numeric_limits<std::int64_t>::min() : max;
    // The magnitude here is at most the maximum, so negating it cannot overflow.
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// ------------------------------------------------------------------ customers

nlohmann::json CustomerValues::to_json() const {
    return {{"name", name},
            {"company", company},
            {"email", email},
            {"phone", phone},
            {"status", status},
            {"lifetime_value", lifetime_value},
            {"notes", notes},
            {"address_street", address_street},
            {"address_city", address_city},
            {"address_state", address_state},
            {"address_zip", address_zip}};
}

// Collects every field error rather than stopping at the first, and fills the values even when
// invalid so the form can be shown again with what was typed.
ParsedCustomer _parse_customer_form(const FormFields& form) {
    ParsedCustomer out;
    CustomerValues& v = out.values;
    v.name = trim(field(form, "name"));
    v.company = trim(field(form, "company"));
    v.email = trim(field(form, "email"));
    v.phone = trim(field(form, "phone"));
    auto status = form.find("status");
    // Status is not trimmed and takes DEFAULT_STATUS only when the field is absent; an empty
    // status fails the STATUSES check below.
    v.status = status == form.end() ? std::string(DEFAULT_STATUS) : status->second;
    std::string ltv = trim(field(form, "lifetime_value"));
    // A blank lifetime value counts as 0 rather than as an error.
    if (ltv.empty()) ltv = "0";
    v.notes = trim(field(form, "notes"));
    v.address_street = trim(field(form, "address_street"));
    v.address_city = trim(field(form, "address_city"));
    v.address_state = trim(field(form, "address_state"));
    v.address_zip = trim(field(form, "address_zip"));

    if (v.name.empty()) out.errors.push_back({"name", "Name is required."});
    if (v.email.empty()) out.errors.push_back({"email", "Email is required."});
    if (!is_status(v.status)) out.errors.push_back({"status", "Invalid status."});
    if (auto number = parse_decimal(ltv)) {
        v.lifetime_value = *number;
    } else {
        out.errors.push_back({"lifetime_value", "Lifetime value must be a number."});
        // An unparseable value is stored as 0 in the returned values, so callers must check errors
        // before saving.
        v.lifetime_value = 0;
    }
    return out;
}

std::vector<std::string> error_messages(const std::vector<FieldError>& errors) {
    std::vector<std::string> out;
    out.reserve(errors.size());
    for (const auto& e : errors) out.push_back(e.message);
    return out;
}

std::int64_t insert_customer(Connection& db, const CustomerValues& v) {
    db.execute(
        "INSERT INTO customers (name, company, email, phone, status, lifetime_value, notes, "
        "address_street, address_city, address_state, address_zip) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        v.name, v.company, v.email, v.phone, v.status, v.lifetime_value, v.notes, v.address_street, v.address_city,
        v.address_state, v.address_zip);
    // The new id is what _save_dogs needs to attach the customer's dogs.
    return db.last_insert_id();
}

void update_customer(Connection& db, std::int64_t customer_id, const CustomerValues& v) {
    db.execute(
        "UPDATE customers SET name = ?, company = ?, email = ?, phone = ?, status = ?, lifetime_value = ?, "
        "notes = ?, address_street = ?, address_city = ?, address_state = ?, address_zip = ? WHERE id = ?",
        v.name, v.company, v.email, v.phone, v.status, v.lifetime_value, v.notes, v.address_street, v.address_city,
        v.address_state, v.address_zip, customer_id);
}

// One WHERE clause serves both the row query and count_sql, so a page count matches the rows. The
// search pattern is bound once as ?1 and reused across three columns. A valid status takes the
// next number: ?2 after a search, ?1 without. An unknown status is ignored rather than matching
// nothing.
SqlQuery customer_search_query(std::string_view search, std::string_view status) {
    SqlQuery q;
    std::string where = "c.is_deleted = 'N'";
    if (!search.empty()) {
        where += " AND (c.name LIKE ?1 ESCAPE '\\' OR c.company LIKE ?1 ESCAPE '\\' OR c.email LIKE ?1 ESCAPE '\\')";
        q.params.emplace_back(contains_pattern(search));
    }
    if (is_status(status)) {
        where += " AND c.status = ?" + std::to_string(q.params.size() + 1);
        q.params.emplace_back(std::string(status));
    }
    // NULLIF turns blank dog names into NULL, which group_concat skips, so a customer with only
    // unnamed dogs gets NULL dog_names.
    q.sql =
        "SELECT c.*, (SELECT group_concat(n, ', ') FROM ("
        "  SELECT NULLIF(trim(d.dog_name), '') AS n FROM dogs d"
        "  WHERE d.customer_id = c.id AND d.is_deleted = 'N' ORDER BY d.sort_order, d.id)) AS dog_names "
        "FROM customers c WHERE " + where + " ORDER BY c.name, c.id";
    q.count_sql = "SELECT COUNT(*) FROM customers c WHERE " + where;
    return q;
}

Rows search_customers(Connection& db, std::string_view search, std::string_view status) {
    SqlQuery q = customer_search_query(search, status);
    return db.query_params(q.sql, q.params);
}

// behavior_name and behavior_desc come from the primary dog's behaviour; the LEFT JOIN keeps a
// customer without one. There is no is_deleted filter here.
std::optional<Row> _fetch_customer(Connection& db, std::int64_t customer_id) {
    return db.query_one(
        "SELECT c.*, b.name AS behavior_name, b.description AS behavior_desc FROM customers c "
        "LEFT JOIN dog_behaviors b ON b.id = c.dog_behavior_id WHERE c.id = ?",
        customer_id);
}

Rows _fetch_past_visits(Connection& db, std::int64_t customer_id, int limit, std::optional<std::int64_t> exclude_appt_id) {
    // exclude_appt_id is bound second, between the customer id and the limit, in PAST_VISITS_SQL's
    // parameter order.
    return db.query(PAST_VISITS_SQL, customer_id, exclude_appt_id, limit);
}

Rows _get_customers_list(Connection& db) {
    return db.query("SELECT id, name FROM customers WHERE is_deleted = 'N' ORDER BY name, id");
}

Rows _get_customers_list() {
    // Runs the connection version inside read_unit.
    return read_unit([](Connection& db) { return _get_customers_list(db); });
}

Rows _get_customers_contacts(Connection& db) {
    // The blanks trimmed are those of the form's own trimming: space, tab,
    // line feed, vertical tab, form feed, carriage return.
    return db.query(
        "SELECT id, name, email, phone, trim(COALESCE(address_street, '') || ' ' || COALESCE(address_city, '') || ' ' "
        "|| COALESCE(address_state, '') || ' ' || COALESCE(address_zip, ''), ' ' || char(9, 10, 11, 12, 13)) AS address "
        "FROM customers WHERE is_deleted = 'N' ORDER BY name, id");
}

namespace {

// The dogs are read through idx_dogs_customer (customer_id, sort_order, id),
// which hands them over in the customer's own order.
constexpr std::string_view CHOICE_SELECT =
    "SELECT c.id, c.name, c.email, c.phone, trim(COALESCE(c.address_street, '') || ' ' || "
    "COALESCE(c.address_city, '') || ' ' || COALESCE(c.address_state, '') || ' ' || "
    "COALESCE(c.address_zip, ''), ' ' || char(9, 10, 11, 12, 13)) AS address, "
    "(SELECT json_group_array(json_object('id', d.id, 'name', "
    "   COALESCE(NULLIF(trim(d.dog_name, ' ' || char(9, 10, 11, 12, 13)), ''), 'Dog'))) "
    "   FROM dogs d INDEXED BY idx_dogs_customer "
    "   WHERE d.customer_id = c.id AND d.is_deleted = 'N' AND d.archived <> 'Y') AS dogs "
    "FROM customers c WHERE c.is_deleted = 'N' ";

}  // namespace

// Unlike the list search, choices also match phone and leave out archived dogs. The limit is bound
// after any search pattern, as ?2 or ?1. A negative limit becomes 0, so LIMIT returns no rows
// instead of SQLite's unlimited meaning of a negative value.
Rows customer_choices(Connection& db, std::string_view search, int limit) {
    std::string sql(CHOICE_SELECT);
    std::vector<Param> params;
    if (!search.empty()) {
        sql += "AND (c.name LIKE ?1 ESCAPE '\\' OR c.company LIKE ?1 ESCAPE '\\' OR c.email LIKE ?1 ESCAPE '\\' "
               "OR c.phone LIKE ?1 ESCAPE '\\') ";
        params.emplace_back(contains_pattern(search));
    }
    sql += "ORDER BY c.name, c.id LIMIT ?" + std::to_string(params.size() + 1);
    params.emplace_back(static_cast<std::int64_t>(std::max(limit, 0)));
    return db.query_params(sql, params);
}

std::optional<Row> customer_choice(Connection& db, std::int64_t customer_id) {
    // The same columns for one id, so a chosen customer has the shape of a search result; a
    // deleted or unknown id gives none.
    return db.query_one(std::string(CHOICE_SELECT) + "AND c.id = ?", customer_id);
}

Rows _get_customers_contacts() {
    return read_unit([](Connection& db) { return _get_customers_contacts(db); });
}

// Relies on the ORDER BY so each customer's vector fills in sort order; blank names become 'Dog'
// as in the choices query.
CustomerDogsMap _get_customer_dogs_map(Connection& db) {
    CustomerDogsMap out;
    db.each(
        "SELECT id, customer_id, dog_name FROM dogs WHERE is_deleted = 'N' AND archived <> 'Y' "
        "ORDER BY customer_id, sort_order, id",
        [&](const Row& r) {
            std::string name = trim(r["dog_name"].text());
            if (name.empty()) name = "Dog";
            out[r["customer_id"].as_int()].push_back({r["id"].as_int(), std::move(name)});
        });
    return out;
}

CustomerDogsMap _get_customer_dogs_map() {
    return read_unit([](Connection& db) { return _get_customer_dogs_map(db); });
}

Rows _get_behaviors(Connection& db) {
    return db.query("SELECT id, name, description FROM dog_behaviors WHERE is_deleted = 'N' ORDER BY id");
}

Rows _get_behaviors() {
    return read_unit([](Connection& db) { return _get_behaviors(db); });
}

// Starts from defaults (no errors, an empty form, one blank dog row) that extras replaces key by
// key; extras that is not an object is ignored.
nlohmann::json _customer_form_ctx(const Rows& behaviors, nlohmann::json extras) {
    nlohmann::json ctx = nlohmann::json::object();
    auto& statuses = ctx["statuses"] = nlohmann::json::array();
    for (auto s : STATUSES) statuses.push_back(s);
    auto& list = ctx["behaviors"] = nlohmann::json::array();
    for (const auto& b : behaviors) list.push_back(b.to_json());
    ctx["errors"] = nlohmann::json::array();
    ctx["form"] = nlohmann::json::object();
    ctx["dogs"] = nlohmann::json::array({DogRow{}.to_json()});
    if (extras.is_object())
        for (auto& [key, value] : extras.items()) ctx[key] = std::move(value);
    return ctx;
}

// Clamps at zero: stored 40 plus -55 stores 0, not -15. A missing stored value counts as 0, and an
// unknown id gives none with nothing written.
std::optional<LtvAdjustment> adjust_lifetime_value(Connection& db, std::int64_t customer_id, double amount) {
    auto row = db.query_one("SELECT name, lifetime_value FROM customers WHERE id = ?", customer_id);
    if (!row) return std::nullopt;
    double stored = (*row)["lifetime_value"].as_double(0.0);
    double total = std::max(0.0, stored + amount);
    if (total == 0) total = 0;  // never -0
    db.execute("UPDATE customers SET lifetime_value = ? WHERE id = ?", total, customer_id);
    return LtvAdjustment{(*row)["name"].text(), total};
}

// Shows the absolute amount and turns the sign into a verb. -12.5 with reason 'refund' and total
// 30 reads '<12.5> deducted from lifetime value — refund. New total: <30>', each amount in
// money_text form.
std::string ltv_adjustment_message(double amount, std::string_view reason, double total) {
    std::string msg = money_text(std::fabs(amount), 2);
    msg += amount < 0 ? " deducted from lifetime value" : " added to lifetime value";
    if (!reason.empty()) {
        msg += " \u2014 ";
        msg += reason;
    }
    msg += ". New total: ";
    msg += money_text(total, 2);
    return msg;
}

// ------------------------------------------------------------------ dogs

nlohmann::json DogRow::to_json() const {
    // Optional fields become JSON null, so a new row (no dog_id) can be told from a stored one.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"dog_id", opt(dog_id)},
            {"dog_name", dog_name},
            {"dog_type", dog_type},
            {"dog_behavior_id", opt(dog_behavior_id)},
            {"behavior_explanation", behavior_explanation},
            {"clear_photo", clear_photo},
            {"dog_photo", opt(dog_photo)}};
}

// dog_count decides how many suffixed fields (dog_name_0, dog_name_1, ...) are read. It is clamped
// to 1..MAX_DOG_ROWS: a missing or non-numeric count gives one row, and 99999 gives MAX_DOG_ROWS.
// Only clear_photo equal to "1" counts as set.
std::vector<DogRow> _parse_dogs_from_form(const FormFields& form) {
    std::int64_t count = 1;
    if (auto it = form.find("dog_count"); it != form.end())
        if (auto n = parse_int(it->second)) count = std::clamp<std::int64_t>(*n, 1, MAX_DOG_ROWS);

    std::vector<DogRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        std::string suffix = "_" + std::to_string(i);
        DogRow row;
        row.dog_id = non_empty(trim(field(form, "dog_id" + suffix)));
        row.dog_name = trim(field(form, "dog_name" + suffix));
        row.dog_type = trim(field(form, "dog_type" + suffix));
        row.dog_behavior_id = non_empty(trim(field(form, "dog_behavior_id" + suffix)));
        row.behavior_explanation = trim(field(form, "behavior_explanation" + suffix));
        row.clear_photo = field(form, "clear_photo" + suffix) == "1";
        rows.push_back(std::move(row));
    }
    return rows;
}

Rows _get_customer_dogs(Connection& db, std::int64_t customer_id) {
    return db.query("SELECT * FROM dogs WHERE customer_id = ? AND is_deleted = 'N' ORDER BY sort_order, id",
                    customer_id);
}

void _save_dogs(Connection& db, std::int64_t customer_id, const std::vector<DogRow>& rows,
                const PhotoUploads& uploads) {
    // Stored dogs are indexed by their id as text, so form ids match without parsing; a form id of
    // another customer's dog finds nothing here and yields a new dog.
    Rows stored = _get_customer_dogs(db, customer_id);
    std::map<std::string, const Row*, std::less<>> by_id;
    for (const auto& d : stored) by_id.emplace(d["id"].text(), &d);

    std::set<std::int64_t> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DogRow& row = rows[i];
        const PhotoUpload* upload = upload_for(uploads, i);
        // Form position becomes sort_order, which refresh_primary_dog and the dog listings order
        // by.
        const auto sort_order = static_cast<std::int64_t>(i);

        // A row edits the stored dog it names, once: a second row naming the
        // same dog (only a hand-made request does that) becomes a new dog
        // instead of overwriting the first row's values.
        const Row* match = nullptr;
        if (row.dog_id) {
            auto it = by_id.find(*row.dog_id);
            if (it != by_id.end() && !kept.count((*it->second)["id"].as_int())) match = it->second;
        }

        std::int64_t dog_id = 0;
        if (match) {
            dog_id = (*match)["id"].as_int();
            // clear_photo wins over an upload in the same row; otherwise a saved upload replaces
            // the name, and an absent or rejected upload keeps the stored one.
            std::optional<std::string> photo = (*match)["dog_photo"].opt_text();
            if (row.clear_photo) {
                _delete_dog_photo(photo);
                photo.reset();
            } else if (auto saved = _save_dog_photo(upload, dog_id)) {
                photo = std::move(saved);
            }
            db.execute(
                "UPDATE dogs SET dog_name = ?, dog_type = ?, dog_behavior_id = ?, behavior_explanation = ?, "
                "dog_photo = ?, sort_order = ? WHERE id = ?",
                row.dog_name, row.dog_type, row.dog_behavior_id, row.behavior_explanation, photo, sort_order, dog_id);
        } else {
            // A new dog needs its id before its photo can be named dog_<id>, hence the insert
            // first and the photo update after.
            db.execute(
                "INSERT INTO dogs (customer_id, dog_name, dog_type, dog_behavior_id, behavior_explanation, sort_order) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                customer_id, row.dog_name, row.dog_type, row.dog_behavior_id, row.behavior_explanation, sort_order);
            dog_id = db.last_insert_id();
            if (auto saved = _save_dog_photo(upload, dog_id))
                db.execute("UPDATE dogs SET dog_photo = ? WHERE id = ?", *saved, dog_id);
        }
        // The recorded id stops a later row from claiming the same dog and spares it from the
        // recycle step.
        kept.insert(dog_id);
    }

    // Dogs left out of the form go to the recycle bin; their photo files
    // stay so that a restored dog still has its photo.
    for (const auto& d : stored) {
        std::int64_t id = d["id"].as_int();
        if (!kept.count(id)) mark_row_deleted(db, "dogs", id, "dog_name");
    }
    // Runs after every sort order and deletion is written, so the primary dog reflects the final
    // list.
    refresh_primary_dog(db, customer_id);
}

// Photos are never taken from the form. Each row's photo is cleared and, for a row naming a stored
// dog, refilled from that dog, so a form shown again displays only photos on file.
std::vector<DogRow> _merge_dogs_for_display(const std::vector<DogRow>& rows, const Rows& stored_dogs) {
    std::map<std::string, std::optional<std::string>, std::less<>> photos;
    for (const auto& d : stored_dogs) photos.emplace(d["id"].text(), d["dog_photo"].opt_text());
    std::vector<DogRow> out = rows;
    for (auto& row : out) {
        row.dog_photo.reset();
        if (!row.dog_id) continue;
        if (auto it = photos.find(*row.dog_id); it != photos.end()) row.dog_photo = it->second;
    }
    return out;
}

// For '../My Dog/pic 1.JPG' the slashes become blanks, giving '.. My Dog pic 1.JPG'. That joins as
// '.._My_Dog_pic_1.JPG', and trimming outer '.' and '_' leaves 'My_Dog_pic_1.JPG'. A name of only
// dots and underscores gives empty text.
std::string secure_filename(std::string_view name) {
    // Path separators split words like blanks; bytes outside ASCII go.
    std::string words;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) continue;
        words += (c == '/' || c == '\\') ? ' ' : ch;
    }
    // Words joined by "_", keeping only letters, digits, ".", "_" and "-".
    std::string joined;
    bool pending_gap = false;
    for (char ch : words) {
        auto c = static_cast<unsigned char>(ch);
        if (is_blank(c)) {
            // Blanks before the first kept character set no gap, and a gap left pending at the end
            // is never written, so leading and trailing blanks vanish.
            pending_gap = !joined.empty() || pending_gap;
            continue;
        }
        if (pending_gap && !joined.empty()) joined += '_';
        pending_gap = false;
        joined += ch;
    }
    std::string safe;
    for (char ch : joined) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || is_digit(ch) || ch == '.' || ch == '_' ||
                  ch == '-';
        if (ok) safe += ch;
    }
    auto first = safe.find_first_not_of("._");
    if (first == std::string::npos) return {};
    auto last = safe.find_last_not_of("._");
    return safe.substr(first, last - first + 1);
}

// Takes the last dot onward, lower-cased: 'My_Dog_pic_1.JPG' gives '.jpg'. A name with no dot, or
// with nothing but dots before the last one (such as '.png'), gives empty text.
std::string photo_extension(std::string_view safe_name) {
    auto dot = safe_name.rfind('.');
    if (dot == std::string_view::npos || safe_name.find_first_not_of('.') > dot) return {};
    return to_lower(safe_name.substr(dot));
}

bool is_allowed_photo_ext(std::string_view ext) {
    return std::find(ALLOWED_PHOTO_EXTS.begin(), ALLOWED_PHOTO_EXTS.end(), ext) != ALLOWED_PHOTO_EXTS.end();
}

// Returns the stored name dog_<id>.<ext>, or none when there is no upload or its extension is not
// allowed; a failed write throws instead.
std::optional<std::string> _save_dog_photo(const PhotoUpload* upload, std::int64_t dog_id) {
    if (!upload || upload->filename.empty()) return std::nullopt;
    std::string ext = photo_extension(secure_filename(upload->filename));
    if (!is_allowed_photo_ext(ext)) return std::nullopt;

    fs::path dir = UPLOAD_DIR();
    fs::create_directories(dir);
    // For dog 5 the prefix is 'dog_5.', which matches this dog's photo under any extension, so a
    // new .png replaces an older .jpg. It does not match dog_50's files, nor the temporary file,
    // which begins with '.'.
    std::string prefix = "dog_" + std::to_string(dog_id) + ".";
    std::string name = prefix + ext.substr(1);

    // Written beside the final name first (a hidden name that the photo
    // route never serves), so that a failed write leaves the old photo.
    fs::path tmp = dir / ("." + name + ".upload");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(upload->content.data(), static_cast<std::streamsize>(upload->content.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw fs::filesystem_error("cannot write the dog photo", tmp,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    std::vector<fs::path> earlier;
    // Matches are collected before any is removed so the directory scan is not disturbed, and
    // removal happens only once the new bytes are written.
    for (const auto& entry : fs::directory_iterator(dir))
        if (starts_with(entry.path().filename().string(), prefix)) earlier.push_back(entry.path());
    for (const auto& p : earlier) fs::remove(p);
    fs::rename(tmp, dir / name);
    return name;
}

void _delete_dog_photo(const std::optional<std::string>& filename) {
    // Only a bare file name of the upload folder; a stored name that would
    // reach elsewhere is not followed.
    if (!filename || filename->empty() || secure_filename(*filename) != *filename) return;
    // A failed or needless removal is ignored, so a missing file does not stop the save.
    std::error_code ignored;
    fs::remove(UPLOAD_DIR() / *filename, ignored);
}

// Any archived value other than 'Y' counts as unarchived and becomes 'Y'. Deleted or unknown dogs
// give none. Archived dogs drop out of customer_choices and _get_customer_dogs_map, which both
// skip archived = 'Y'.
std::optional<ArchiveToggle> toggle_dog_archive(Connection& db, std::int64_t dog_id) {
    auto row = db.query_one("SELECT customer_id, archived FROM dogs WHERE id = ? AND is_deleted = 'N'", dog_id);
    if (!row) return std::nullopt;
    bool archive = (*row)["archived"].text() != "Y";
    db.execute("UPDATE dogs SET archived = ? WHERE id = ?", archive ? "Y" : "N", dog_id);
    return ArchiveToggle{(*row)["customer_id"].as_int(), archive};
}

}  // namespace wagbury::core
