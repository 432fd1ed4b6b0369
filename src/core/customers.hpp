// Customers and their dogs, without the web layer: the customer form and its
// dog rows parsed from submitted fields, the customer row written, the
// stored dogs reconciled with the rows, dog photos on disk, the lifetime-value
// adjustment, and the read-only look-ups that the appointment, schedule,
// kennel-card and e-mail pages share.
//
// Dogs. A customer owns any number of dogs, edited as numbered rows of the
// customer form. "Active" means is_deleted "N" (archived or not); a
// customer's dogs are always listed in (sort_order, id) order. The first
// active dog is the primary dog: its five values are copied into the
// customer's dog_name, dog_type, dog_behavior_id, behavior_explanation and
// dog_photo columns after every save, for the pages that show one dog per
// customer.
//
// Photos live in UPLOAD_DIR() as dog_<id><ext>, ext one of
// ALLOWED_PHOTO_EXTS in lower case; a dog has at most one file. Files are
// written and removed while a save runs, before its transaction commits, so
// a rolled-back save leaves the files as they are on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace wagbury::core {

// ----------------------------------------------------------------- input

// The fields of a submitted form: each name with its first value.
using FormFields = std::map<std::string, std::string, std::less<>>;

// A file uploaded with a form, as the browser sent it.
struct PhotoUpload {
    std::string filename;  // the browser's name for it; empty when no file was chosen
    std::string content;
};
// Uploaded files by form field name ("dog_photo_0", ...).
using PhotoUploads = std::map<std::string, PhotoUpload, std::less<>>;

// A number typed into a form: an optional sign, digits and an optional
// fraction ("12", "-12.5", "+.5", "3."), surrounding white space allowed.
// No currency sign, thousands separator or exponent; the value must be
// finite ("nan", "inf" and digits beyond the range of a double are refused).
std::optional<double> parse_decimal(std::string_view text);

// An integer query or form argument ("5", " -3 "); none when it is not one.
// Values beyond 64 bits saturate, so callers that clamp still clamp.
std::optional<std::int64_t> parse_int(std::string_view text);

// ----------------------------------------------------------------- customers

// The customer statuses are STATUSES (constants.hpp); a new customer is
// "Prospective" unless the form says otherwise.
inline constexpr std::string_view DEFAULT_STATUS = "Prospective";

// The one database failure the customer form turns into a message.
inline constexpr std::string_view EMAIL_TAKEN_MESSAGE = "A customer with that email already exists.";

// The eleven values of the customer form.
struct CustomerValues {
    std::string name;
    std::string company;
    std::string email;
    std::string phone;
    std::string status{DEFAULT_STATUS};
    double lifetime_value = 0;
    std::string notes;
    std::string address_street;
    std::string address_city;
    std::string address_state;
    std::string address_zip;

    nlohmann::json to_json() const;
};

// A validation message and the form field it belongs to.
struct FieldError {
    std::string field;  // "name", "email", "status", "lifetime_value"
    std::string message;
};

struct ParsedCustomer {
    CustomerValues values;
    std::vector<FieldError> errors;  // in the fixed order: name, email, status, lifetime value
};

// Reads the customer fields of the form (text trimmed; `status` as sent,
// "Prospective" when absent; an empty lifetime value is 0) and checks them:
// "Name is required.", "Email is required.", "Invalid status.",
// "Lifetime value must be a number." (the value then reads as 0).
ParsedCustomer _parse_customer_form(const FormFields& form);

// The error texts of a parse, in order.
std::vector<std::string> error_messages(const std::vector<FieldError>& errors);

// Writes a new customer row and gives its id; updates one. A taken e-mail
// address (soft-deleted customers keep theirs) raises the DbError whose
// is_unique_violation() is true.
std::int64_t insert_customer(Connection& db, const CustomerValues& v);
void update_customer(Connection& db, std::int64_t customer_id, const CustomerValues& v);

// Active customers whose name, company or e-mail contains `search` (ASCII
// letters without regard to case; "%" and "_" match themselves), narrowed
// to `status` when it is exactly one of STATUSES; ordered by name. Each row
// holds every customer column plus `dog_names`: the names of the customer's
// active dogs in dog order, joined by ", " (null when there are none).
Rows search_customers(Connection& db, std::string_view search, std::string_view status);

// The query behind search_customers, for reading its rows one by one.
SqlQuery customer_search_query(std::string_view search, std::string_view status);

// The customer with `behavior_name` and `behavior_desc` of the behaviour in
// its dog_behavior_id (null when none), whether soft-deleted or not.
std::optional<Row> _fetch_customer(Connection& db, std::int64_t customer_id);

// The customer's appointments with status "Completed" (soft-deleted ones
// too), newest first, at most `limit`, leaving out `exclude_appt_id`.
Rows _fetch_past_visits(Connection& db, std::int64_t customer_id, int limit,
                        std::optional<std::int64_t> exclude_appt_id = std::nullopt);
// Its statement; parameters: customer id, the id left out (or null), limit.
inline constexpr std::string_view PAST_VISITS_SQL =
    "SELECT * FROM appointments WHERE customer_id = ? AND status = 'Completed' AND id IS NOT ? "
    "ORDER BY appt_date DESC, appt_time DESC, id DESC LIMIT ?";

// `id` and `name` of every active customer, ordered by name.
Rows _get_customers_list(Connection& db);
Rows _get_customers_list();

// `id`, `name`, `email`, `phone` and `address` (street, city, state and zip
// joined by single blanks, trimmed) of every active customer, by name.
Rows _get_customers_contacts(Connection& db);
Rows _get_customers_contacts();
// Customers offered on the appointment form: the columns of
// _get_customers_contacts, each with its bookable dogs (those of
// _get_customer_dogs_map) as a JSON list in `dogs`:
// [{"id":7,"name":"Rex"}, ...].
//
// customer_choices: active customers whose name, company, e-mail or phone
// contains `search` (any letter case; all when empty), by name, at most
// `limit`. customer_choice: the one active customer, if on file.
Rows customer_choices(Connection& db, std::string_view search, int limit);
std::optional<Row> customer_choice(Connection& db, std::int64_t customer_id);

// A dog offered for a new appointment.
struct DogChoice {
    std::int64_t id = 0;
    std::string name;  // the dog's name trimmed, "Dog" when it has none
};
// Customer id → the customer's dogs that are neither deleted nor archived,
// in dog order. Customers without such dogs have no entry.
using CustomerDogsMap = std::map<std::int64_t, std::vector<DogChoice>>;
CustomerDogsMap _get_customer_dogs_map(Connection& db);
CustomerDogsMap _get_customer_dogs_map();

// `id`, `name` and `description` of every active behaviour, by id.
Rows _get_behaviors(Connection& db);
Rows _get_behaviors();

// The context of customer_form.html: `statuses`, `behaviors`, `errors`
// (empty), `form` (empty), `dogs` (one empty row), each replaced by the
// member of the same name in `extras`; other members of `extras` are added.
nlohmann::json _customer_form_ctx(const Rows& behaviors, nlohmann::json extras = nlohmann::json::object());

// The outcome of a lifetime-value adjustment.
struct LtvAdjustment {
    std::string name;     // the customer's name
    double total = 0;     // the stored value afterwards
};
// Adds `amount` to the customer's lifetime value (a missing value counts as
// 0), keeping the result at 0 or above. None when no customer has the id.
std::optional<LtvAdjustment> adjust_lifetime_value(Connection& db, std::int64_t customer_id, double amount);

// "$12.50 deducted from lifetime value — refund. New total: $87.50"; a
// negative amount is "deducted from", anything else "added to"; without a
// reason the " — <reason>" part is left out.
std::string ltv_adjustment_message(double amount, std::string_view reason, double total);

// ----------------------------------------------------------------- dogs

inline constexpr int MAX_DOG_ROWS = 20;

// One dog row of the customer form.
struct DogRow {
    std::optional<std::string> dog_id;  // the stored dog it edits; none for a new dog
    std::string dog_name;
    std::string dog_type;
    std::optional<std::string> dog_behavior_id;
    std::string behavior_explanation;
    bool clear_photo = false;
    std::optional<std::string> dog_photo;  // the matched dog's stored photo (redisplay on edit)

    nlohmann::json to_json() const;
};

// The dog rows of the form: `dog_count` rows (1 when absent or not a
// number, clamped to 1..MAX_DOG_ROWS), each from its fields dog_id_<i>,
// dog_name_<i>, dog_type_<i>, dog_behavior_id_<i>, behavior_explanation_<i>
// and clear_photo_<i> ("1" ticks it). Never fails; empty rows are rows.
std::vector<DogRow> _parse_dogs_from_form(const FormFields& form);

// The customer's active dogs (archived included), every column, in order.
Rows _get_customer_dogs(Connection& db, std::int64_t customer_id);

// Reconciles the customer's stored dogs with the rows, inside the caller's
// transaction: a row naming one of the customer's active dogs updates it
// (its photo replaced by the upload in dog_photo_<i>, or removed when
// clear_photo is ticked); any other row becomes a new dog; stored dogs left
// out are soft-deleted with their photo file kept; row i gets sort_order i.
// Then the customer's primary-dog columns are refreshed.
void _save_dogs(Connection& db, std::int64_t customer_id, const std::vector<DogRow>& rows,
                const PhotoUploads& uploads);

// The rows, each with the stored photo of the customer's dog it names (a
// row naming no stored dog gets none), for showing the form again.
std::vector<DogRow> _merge_dogs_for_display(const std::vector<DogRow>& rows, const Rows& stored_dogs);

// The browser's file name reduced to ASCII letters, digits, ".", "_" and
// "-": white space and path separators become "_", anything else non-ASCII
// or special is dropped, and leading or trailing dots and underscores go
// ("../My Rex.JPG" → "My_Rex.JPG"). May give empty text.
std::string secure_filename(std::string_view name);

// The last extension of a safe name, from its last dot, in lower case
// (empty when it has none).
std::string photo_extension(std::string_view safe_name);
bool is_allowed_photo_ext(std::string_view ext);

// Stores an upload as the dog's photo (dog_<id><ext>, replacing any earlier
// dog_<id>.* file) and gives the file name. Gives none, writing nothing,
// without an upload or when its name has no allowed extension.
std::optional<std::string> _save_dog_photo(const PhotoUpload* upload, std::int64_t dog_id);

// Removes a photo file from the upload folder. No name, a missing file or a
// name that is not a bare safe file name is ignored.
void _delete_dog_photo(const std::optional<std::string>& filename);

struct ArchiveToggle {
    std::int64_t customer_id = 0;
    bool archived = false;  // the new state
};
// Flips `archived` of an active dog; none when there is no such dog. The
// primary-dog columns are left as they are.
std::optional<ArchiveToggle> toggle_dog_archive(Connection& db, std::int64_t dog_id);

}  // namespace wagbury::core
