/*
 * Fills the database with fictional customers, their dogs and appointments, drawn from fixed word
 * lists by one seeded generator. seed_rows first writes customers in batches, each batch in its
 * own write_unit, where draft_customer builds a customer and insert_customer_with_dogs writes it
 * and its dogs. Then it loads every customer and dog on file with load_population, draws all
 * visits, orders them with order_for_writing, and per batch drafts, inserts and adds lifetime
 * values. The single Random is consumed in a fixed order throughout, so a seed repeats the same
 * draws from the same starting database. A progress callback may stop the run between batches,
 * leaving the finished batches written.
 */
#include "core/seed.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/appointments.hpp"
#include "core/clock.hpp"
#include "core/constants.hpp"
#include "core/db.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wagbury::core {

namespace {

// ----------------------------------------------------------------- random

// Numbers drawn from the raw output of mt19937_64 (whose sequence the
// standard fixes) with our own arithmetic, so that a seed gives the same
// rows whatever standard library built the program.
class Random {
public:
    // Every draw of a run goes through this one object, so the order of calls decides every value
    // that follows.
    explicit Random(std::uint64_t seed) : gen_(seed) {}

    // 0 <= result < bound (bound > 0).
    std::uint64_t below(std::uint64_t bound) {
        // Multiply-high mapping: the 64-bit output times bound, shifted down by 64, is floor(x *
        // bound / 2^64); an output of 2^63 with bound 100 gives 50. Each call uses exactly one raw
        // draw, whatever the bound.
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(gen_()) * bound) >> 64);
    }
    // lo <= result <= hi.
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        // An empty or reversed range gives lo without consuming a draw.
        if (hi <= lo) return lo;
        // The width is hi - lo + 1, so between(2, 16) calls below(15), gets 0 to 14 and returns 2
        // to 16.
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    // 0 <= result < 1.
    double unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
    // True with chance p in 100: percent(0) is never true and percent(100) always, since
    // below(100) gives 0 to 99.
    bool percent(int p) { return below(100) < static_cast<std::uint64_t>(p); }

    // Works on C arrays and vectors alike through std::size; items must not be empty, as below(0)
    // yields 0 and the index would fall outside.
    template <typename C>
    const auto& pick(const C& items) {
        return items[static_cast<std::size_t>(below(std::size(items)))];
    }

private:
    // The generator's raw output is fixed by the standard; all shaping into ranges is done by the
    // members above.
    std::mt19937_64 gen_;
};

// ----------------------------------------------------------------- word lists

constexpr std::string_view FIRST_NAMES[] = {
    "Olivia",   "Liam",      "Emma",     "Noah",     "Ava",       "Oliver",   "Sophia",   "Elijah",   "Isabella",
    "James",    "Mia",       "William",  "Amelia",   "Benjamin",  "Harper",   "Lucas",    "Evelyn",   "Henry",
    "Abigail",  "Theodore",  "Emily",    "Jack",     "Ella",      "Levi",     "Elizabeth", "Alexander", "Camila",
    "Jackson",  "Luna",      "Mateo",    "Sofia",    "Daniel",    "Avery",    "Michael",  "Mila",     "Mason",
    "Aria",     "Sebastian", "Scarlett", "Ethan",    "Penelope",  "Logan",    "Layla",    "Owen",     "Chloe",
    "Samuel",   "Victoria",  "Jacob",    "Madison",  "Asher",     "Eleanor",  "Aiden",    "Grace",    "John",
    "Nora",     "Joseph",    "Riley",    "Wyatt",    "Zoey",      "David",    "Hannah",   "Leo",      "Hazel",
    "Luke",     "Lily",      "Julian",   "Ellie",    "Hudson",    "Violet",   "Grayson",  "Lillian",  "Matthew",
    "Zoe",      "Ezra",      "Stella",   "Gabriel",  "Aurora",    "Carter",   "Natalie",  "Isaac",    "Emilia",
    "Luca",     "Leah",      "Anthony",  "Aubrey",   "Dylan",     "Willow",   "Lincoln",  "Addison",  "Thomas",
    "Lucy",     "Maya",      "Caleb",    "Audrey",   "Christopher", "Claire", "Joshua",   "Bella",    "Andrew",
    "Skylar",   "Ryan",      "Nathan",   "Anna",     "Adrian",    "Caroline", "Miles",    "Eli",      "Aaron",
    "Samantha", "Margaret",  "Robert",   "Patricia", "Linda",     "Barbara",  "Susan",    "Karen",    "Nancy",
    "Deborah",  "Sandra",    "Donna",    "Carol",    "Ruth",      "Sharon",   "Michelle", "Laura",    "Kimberly",
    "Jessica",  "Ashley",    "Brenda",   "Pamela",   "Gary",      "Kevin",    "Brian",    "George",   "Edward",
    "Ronald",   "Timothy",   "Jason",    "Jeffrey",  "Frank",     "Scott",    "Eric",     "Stephen",  "Raymond",
    "Gregory",  "Dennis",    "Tyler",    "Aaliyah",  "Priya",     "Arjun",    "Mei",      "Hiroshi",  "Yuki",
    "Ahmed",    "Fatima",    "Omar",     "Wei",      "Lucia",     "Diego",    "Carmen",   "Javier",   "Rosa",
    "Sean",     "Siobhan",   "Niamh",    "Connor",   "Ingrid",    "Lars",     "Anneliese", "Dmitri",  "Katya",
    "Kwame",    "Amara",     "Zainab",   "Marisol",  "Mary-Kate", "Jo",       "Bo",       "Rue",      "Maximilian",
};

// Apostrophes, spaces and hyphens are kept here on purpose for names; email_word strips them, so
// "O'Brien" becomes "obrien".
constexpr std::string_view LAST_NAMES[] = {
    "Smith",     "Johnson",   "Williams", "Brown",    "Jones",     "Garcia",     "Miller",    "Davis",    "Rodriguez",
    "Martinez",  "Hernandez", "Lopez",    "Gonzalez", "Wilson",    "Anderson",   "Thomas",    "Taylor",   "Moore",
    "Jackson",   "Martin",    "Lee",      "Perez",    "Thompson",  "White",      "Harris",    "Sanchez",  "Clark",
    "Ramirez",   "Lewis",     "Robinson", "Walker",   "Young",     "Allen",      "King",      "Wright",   "Scott",
    "Torres",    "Nguyen",    "Hill",     "Flores",   "Green",     "Adams",      "Nelson",    "Baker",    "Hall",
    "Rivera",    "Campbell",  "Mitchell", "Carter",   "Roberts",   "Gomez",      "Phillips",  "Evans",    "Turner",
    "Diaz",      "Parker",    "Cruz",     "Edwards",  "Collins",   "Reyes",      "Stewart",   "Morris",   "Morales",
    "Murphy",    "Cook",      "Rogers",   "Gutierrez", "Ortiz",    "Morgan",     "Cooper",    "Peterson", "Bailey",
    "Reed",      "Kelly",     "Howard",   "Ramos",    "Kim",       "Cox",        "Ward",      "Richardson", "Watson",
    "Brooks",    "Chavez",    "Wood",     "James",    "Bennett",   "Gray",       "Mendoza",   "Ruiz",     "Hughes",
    "Price",     "Alvarez",   "Castillo", "Sanders",  "Patel",     "Myers",      "Long",      "Ross",     "Foster",
    "Jimenez",   "O'Brien",   "O'Connor", "McAllister", "MacDonald", "Van der Berg", "De Luca", "Smith-Jones",
    "Fitzgerald", "Kowalski", "Nowak",    "Schmidt",  "Mueller",   "Yamamoto",   "Tanaka",    "Okafor",   "Mensah",
    "Haddad",    "Novak",     "Larsen",   "Lindqvist", "Dubois",   "Moreau",     "Rossi",     "Bianchi",  "Sullivan",
    "Gallagher", "Byrne",     "Walsh",    "Chen",     "Wang",      "Singh",      "Shah",      "Ali",      "Cohen",
};

// Chosen for a company field on about 8 in 100 customers; the others leave it empty.
constexpr std::string_view COMPANIES[] = {
    "Happy Tails Rescue",       "Paws & Claws Kennels",   "Riverside Dog Walkers", "Maple Lane Breeders",
    "Bark Avenue Daycare",      "Golden Meadow Kennels",  "Second Chance Rescue",  "Top Dog Training",
    "Furry Friends Pet Sitting", "Northside Animal Shelter", "Wag & Walk Co.",     "Hillside Veterinary Clinic",
};

// About one customer in five gets one of these notes.
constexpr std::string_view CUSTOMER_NOTES[] = {
    "Prefers morning appointments.",
    "Pays cash.",
    "Call before arriving; the buzzer is broken.",
    "Referred by a neighbour.",
    "Text rather than call.",
    "Likes the same groomer every time.",
    "Often runs 10 minutes late.",
    "Ask about the loyalty card.",
    "Works nights \u2014 afternoon slots only.",
    "Wants a photo after each groom.",
    "Gate code 4417 for house calls.",
    "Two dogs, usually booked together.",
};

// Joined with a number from 1 to 9999 and a kind, as in "412 Cedar Ln".
constexpr std::string_view STREETS[] = {"Maple",  "Oak",       "Cedar",    "Pine",    "Elm",     "Willow",
                                        "Birch",  "Lakeview",  "Hillcrest", "Sunset", "Park",    "Main",
                                        "Church", "Mill",      "River",    "Spring",  "Meadow",  "Orchard",
                                        "Highland", "Chestnut", "Juniper", "Alder",   "Division", "Hawthorne"};
constexpr std::string_view STREET_KINDS[] = {"St", "Ave", "Rd", "Ln", "Dr", "Ct", "Way", "Blvd"};

// Keeps a city, its zip prefix and its phone area code together, so a customer's zip and phone
// agree with the city drawn.
struct Town {
    std::string_view city;
    std::string_view zip_prefix;
    std::string_view area_code;
};
// The towns around one shop.
constexpr Town TOWNS[] = {
    {"Portland", "972", "503"},    {"Portland", "972", "971"}, {"Beaverton", "970", "503"}, {"Hillsboro", "971", "503"},
    {"Lake Oswego", "970", "503"}, {"Tigard", "972", "971"},   {"Gresham", "970", "503"},   {"Milwaukie", "972", "503"},
    {"Tualatin", "970", "503"},    {"West Linn", "970", "971"}, {"Happy Valley", "970", "503"},
};

// Drawn uniformly; entries with spaces and punctuation exercise name handling elsewhere.
constexpr std::string_view DOG_NAMES[] = {
    "Bella",  "Max",     "Luna",    "Charlie", "Lucy",    "Cooper",  "Daisy",   "Milo",    "Bailey",  "Buddy",
    "Sadie",  "Rocky",   "Molly",   "Bear",    "Stella",  "Tucker",  "Lola",    "Duke",    "Zoey",    "Jack",
    "Maggie", "Oliver",  "Chloe",   "Teddy",   "Penny",   "Winston", "Rosie",   "Leo",     "Coco",    "Murphy",
    "Gracie", "Louie",   "Ruby",    "Bentley", "Roxy",    "Zeus",    "Ellie",   "Finn",    "Pepper",  "Gus",
    "Nala",   "Ollie",   "Willow",  "Toby",    "Millie",  "Koda",    "Lady",    "Riley",   "Ginger",  "Moose",
    "Honey",  "Biscuit", "Peanut",  "Waffles", "Pickles", "Maple",   "Hazel",   "Scout",   "Ziggy",   "Archie",
    "Benny",  "Mochi",   "Otis",    "Poppy",   "Rufus",   "Sasha",   "Thor",    "Oreo",    "Bruno",   "Apollo",
    "Dexter", "Fiona",   "Juniper", "Kona",    "Marley",  "Nova",    "Pip",     "Remy",    "Sunny",   "Tilly",
    "Watson", "Yogi",    "Barkley", "Captain", "Dolly",   "Fudge",   "Hank",    "Iggy",    "Jasper",  "Lulu",
    "Noodle", "Sprinkles", "Taco",  "Bingo",   "Clover",  "Doodle",  "Sir Wigglesworth", "Mr. Pickles",
};

// The numeric values matter: they index the BASE price table and shift the duration index, so
// reordering changes prices and lengths.
enum Size { SMALL = 0, MEDIUM = 1, LARGE = 2, GIANT = 3 };

struct Breed {
    std::string_view name;
    Size size;
};
// Picked uniformly by entry, so "Mixed breed", listed twice, comes up twice as often as any other
// breed; both entries share a size, so size_of_breed is unaffected.
constexpr Breed BREEDS[] = {
    {"Shih Tzu", SMALL},
    {"Yorkshire Terrier", SMALL},
    {"Maltese", SMALL},
    {"Toy Poodle", SMALL},
    {"Miniature Poodle", SMALL},
    {"Pomeranian", SMALL},
    {"Bichon Frise", SMALL},
    {"Cavalier King Charles Spaniel", SMALL},
    {"Chihuahua", SMALL},
    {"Dachshund", SMALL},
    {"Lhasa Apso", SMALL},
    {"Havanese", SMALL},
    {"West Highland White Terrier", SMALL},
    {"Miniature Schnauzer", SMALL},
    {"Pug", SMALL},
    {"Maltipoo", SMALL},
    {"Cocker Spaniel", MEDIUM},
    {"Cockapoo", MEDIUM},
    {"Beagle", MEDIUM},
    {"Border Collie", MEDIUM},
    {"Australian Shepherd", MEDIUM},
    {"English Springer Spaniel", MEDIUM},
    {"Soft Coated Wheaten Terrier", MEDIUM},
    {"Shetland Sheepdog", MEDIUM},
    {"Pembroke Welsh Corgi", MEDIUM},
    {"Mixed breed", MEDIUM},
    {"Mixed breed", MEDIUM},
    {"Labrador Retriever", LARGE},
    {"Golden Retriever", LARGE},
    {"Goldendoodle", LARGE},
    {"Labradoodle", LARGE},
    {"German Shepherd", LARGE},
    {"Standard Poodle", LARGE},
    {"Siberian Husky", LARGE},
    {"Old English Sheepdog", LARGE},
    {"Samoyed", LARGE},
    {"Bernese Mountain Dog", GIANT},
    {"Newfoundland", GIANT},
    {"Great Pyrenees", GIANT},
    {"Saint Bernard", GIANT},
    {"Leonberger", GIANT},
};

// Attached to dogs given the Problematic behaviour.
constexpr std::string_view PROBLEM_NOTES[] = {
    "Nervous with the dryer; towel dry where possible.",
    "Hates nail trims \u2014 take it slowly with the feet.",
    "Pulls away when the ears are cleaned.",
    "Anxious in the crate; groom first on arrival.",
    "Sensitive skin: oatmeal shampoo only.",
    "Mats behind the ears every visit.",
};
// Attached to dogs given the Bad behaviour.
constexpr std::string_view BAD_NOTES[] = {
    "Has nipped a groomer; two people for nails.",
    "Snaps when the paws are touched.",
    "Growls at other dogs \u2014 keep apart in the waiting area.",
    "Bites when the face is clipped; muzzle required.",
};

// Titles that fit any services booked.
constexpr std::string_view VISITS[] = {
    "Full groom", "Regular groom", "Tidy-up",      "Spa day",   "Maintenance groom",
    "Groom",      "Monthly visit", "Pamper package", "Freshen-up", "Seasonal groom",
};

// Used for about 15 in 100 appointments that did not get a cancel note.
constexpr std::string_view APPT_NOTES[] = {
    "Owner picks up after 4 pm.",
    "Use the hypoallergenic shampoo.",
    "Keep the ears long.",
    "Teddy bear face, please.",
    "Short all over for the summer.",
    "First visit \u2014 go slowly.",
    "Check the hot spot on the left hip.",
    "Add a bandana.",
    "Owner asked for a photo when done.",
};
// Used for 60 in 100 appointments with the status APPT_STATUSES[2].
constexpr std::string_view CANCEL_NOTES[] = {
    "No-show.",
    "Owner cancelled \u2014 dog unwell.",
    "Rescheduled by phone.",
    "Cancelled: snow day.",
};
// About 8 in 100 appointments get a location; the rest leave it empty.
constexpr std::string_view LOCATIONS[] = {"Mobile van", "House call", "Curbside pickup"};
// The reserved example domains, so no generated address reaches a real mailbox.
constexpr std::string_view EMAIL_DOMAINS[] = {"example.com", "example.net", "example.org"};

// The shop's day: the first start at 08:00, the last visit ends by 18:00.
constexpr int OPENING_MINUTE = 8 * 60;
// 1080, so with OPENING_MINUTE the day is 600 minutes long.
constexpr int CLOSING_MINUTE = 18 * 60;
// Starts fall on multiples of this from opening: 08:00, 08:15, and so on.
constexpr int SLOT_MINUTES = 15;

// ----------------------------------------------------------------- days

using Day = std::int64_t;  // days since 1970-01-01

// Counts days from the epoch: 1970-01-02 gives 1, and earlier dates give negatives.
Day day_of(std::chrono::year_month_day ymd) {
    return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// Inverse of day_of, so date arithmetic can be done on plain integers.
std::chrono::sys_days sys_day(Day d) { return std::chrono::sys_days(std::chrono::days(d)); }

std::chrono::year_month_day ymd_of(Day d) { return std::chrono::year_month_day(sys_day(d)); }

// The same calendar day `years` later (earlier when negative); 29 February
// becomes 28 February in a year without it.
Day add_years(Day d, int years) {
    // Splits into year, month and day so only the year moves.
    auto ymd = ymd_of(d);
    std::chrono::year_month_day moved{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
    // An invalid result can only be 29 February in a common year; 2024-02-29 plus one year gives
    // 2025-02-28.
    if (!moved.ok()) moved = moved.year() / moved.month() / std::chrono::last;
    return day_of(moved);
}

// c_encoding numbers Sunday as 0 and Saturday as 6.
bool is_sunday(Day d) { return std::chrono::weekday(sys_day(d)).c_encoding() == 0; }

std::string day_text(Day d) {
    auto ymd = ymd_of(d);
    // Zero-padded ISO text, as "2024-03-07", which sorts the same as the dates.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Needs at least ten characters, the first ten accepted by is_date_text; anything after, such as a
// time of day, is ignored.
std::optional<Day> parse_day(std::string_view text) {
    if (text.size() < 10 || !is_date_text(text.substr(0, 10))) return std::nullopt;
    // Reads a fixed run of characters as decimal digits; it relies on is_date_text having accepted
    // those positions.
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    // "2023-07-04 09:15:00" reads as year 2023 at 0-3, month 7 at 5-6 and day 4 at 8-9.
    return day_of({std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
                   std::chrono::day(static_cast<unsigned>(num(8, 2)))});
}

// "YYYY-MM-DD HH:MM:SS", as CURRENT_TIMESTAMP writes it.
std::string stamp_text(Day d, int second_of_day) {
    // 34200 seconds gives "09:30:00": 34200 / 3600 = 9, 34200 / 60 % 60 = 30, remainder 0.
    return fmt::format("{} {:02}:{:02}:{:02}", day_text(d), second_of_day / 3600, second_of_day / 60 % 60,
                       second_of_day % 60);
}

// A moment of the working day, 08:00:00 to 19:59:59.
int working_second(Random& rng) { return static_cast<int>(rng.between(8 * 3600, 20 * 3600 - 1)); }

// ----------------------------------------------------------------- customers

struct Behaviors {
    // Ids of the three behaviour rows; a missing one stays empty and dogs drawn for it are written
    // with a NULL behaviour.
    std::optional<std::int64_t> good, problematic, bad;
};

// Reads only rows not deleted, in id order; names other than the three are ignored.
Behaviors load_behaviors(Connection& db) {
    Behaviors b;
    db.each("SELECT id, name FROM dog_behaviors WHERE is_deleted = 'N' ORDER BY id", [&](const Row& r) {
        std::string name = r["name"].text();
        // Maps the row's name to the slot it fills, or nullptr for any other name.
        std::optional<std::int64_t>* slot = name == "Good"          ? &b.good
                                            : name == "Problematic" ? &b.problematic
                                            : name == "Bad"         ? &b.bad
                                                                    : nullptr;
        // Only the first row per name counts, so with duplicate names the lowest id wins.
        if (slot && !*slot) *slot = r["id"].as_int();
    });
    return b;
}

// A dog before it is written: the primary dog also fills the customer's single-dog columns.
struct DogDraft {
    std::string name;
    std::string type;
    std::optional<std::int64_t> behavior_id;
    std::string explanation;
};

// Letters and digits of a name in lower case, for an e-mail address.
std::string email_word(std::string_view name) {
    // Keeps ASCII letters, lowered, and digits; everything else, including non-ASCII bytes, is
    // dropped: "Mary-Kate" gives "marykate" and "Van der Berg" gives "vanderberg".
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// The trailing number keeps seeded addresses apart even when names repeat.
std::string make_email(Random& rng, std::string_view first, std::string_view last, std::int64_t number) {
    std::string f = email_word(first), l = email_word(last);
    std::string local;
    // Four shapes with equal chance: for Olivia O'Brien and number 42, case 2 gives "oobrien42"
    // before the domain.
    switch (rng.below(4)) {
        case 0: local = f + "." + l; break;
        case 1: local = f + l; break;
        case 2: local = f.substr(0, 1) + l; break;
        default: local = f + "_" + l; break;
    }
    return fmt::format("{}{}@{}", local, number, rng.pick(EMAIL_DOMAINS));
}

// A fictional number (555-0100 to 555-0199) written the ways people type them.
std::string make_phone(Random& rng, std::string_view area) {
    // Draws a number from 100 to 199 for the 555-0100 to 555-0199 range.
    int line = static_cast<int>(100 + rng.below(100));
    // The same number 0142 in area 503 comes out as "(503) 555-0142", "503-555-0142",
    // "503.555.0142" or "5035550142".
    switch (rng.below(4)) {
        case 0: return fmt::format("({}) 555-{:04}", area, line);
        case 1: return fmt::format("{}-555-{:04}", area, line);
        case 2: return fmt::format("{}.555.{:04}", area, line);
        default: return fmt::format("{}555{:04}", area, line);
    }
}

// avoid_name is the customer's first dog's name, empty for the first dog itself.
DogDraft make_dog(Random& rng, const Behaviors& behaviors, std::string_view avoid_name) {
    DogDraft dog;
    dog.name = std::string(rng.pick(DOG_NAMES));
    // Draws once more on a match; the second draw is kept whatever it is.
    if (dog.name == avoid_name) dog.name = std::string(rng.pick(DOG_NAMES));
    dog.type = std::string(rng.pick(BREEDS).name);
    // One in ten dogs is a year old; the rest are 2 to 16, and between is only drawn for them.
    int age = static_cast<int>(rng.below(100) < 10 ? 1 : rng.between(2, 16));

    std::vector<std::string> notes;
    // 0-77 gives Good (78 in 100), 78-89 Problematic, 90-94 Bad, and 95-99 leaves the behaviour
    // empty.
    auto roll = rng.below(100);
    if (roll < 78) {
        dog.behavior_id = behaviors.good;
    } else if (roll < 90) {
        dog.behavior_id = behaviors.problematic;
        notes.emplace_back(rng.pick(PROBLEM_NOTES));
    } else if (roll < 95) {
        dog.behavior_id = behaviors.bad;
        notes.emplace_back(rng.pick(BAD_NOTES));
    }
    // percent is only drawn for seniors, so the number of draws here depends on the age.
    if (age >= 12 && rng.percent(50))
        notes.push_back(fmt::format("Senior, {} years old: stiff hips, lift gently.", age));
    else if (age == 1 && rng.percent(40))
        notes.emplace_back("Young pup, still learning to stand for the dryer.");
    // Notes are joined with a space; a dog with neither behaviour note nor age note gets an empty
    // explanation.
    dog.explanation = join(notes, " ");
    return dog;
}

// The first free number for seeded e-mail addresses: past every customer id
// used so far, deleted rows included.
std::int64_t email_number_base(Connection& db) {
    // Takes the larger of the AUTOINCREMENT counter and the highest id, each 0 when absent, so
    // numbers go past ids of deleted rows too.
    return db
        .scalar("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'customers'), 0), "
                "COALESCE((SELECT MAX(id) FROM customers), 0))")
        .as_int();
}

// Text fields stay empty strings when not drawn, and are written as empty text.
struct CustomerDraft {
    std::string name, company, email, phone, status, notes;
    std::string street, city, state, zip;
    std::string created_at;
    // draft_customer always adds at least one dog, which insert_customer_with_dogs relies on.
    std::vector<DogDraft> dogs;  // in sort order; the first is the primary dog
};

// One customer as a shop would have typed it in, added on a day from
// `first` to `last` (more of them lately: a growing shop), with one to
// three dogs (1.5 on average).
CustomerDraft draft_customer(Random& rng, const Behaviors& behaviors, Day first, Day last, std::int64_t email_number) {
    CustomerDraft c;
    // Names and town are drawn independently, so any first and last name can meet.
    std::string_view first_name = rng.pick(FIRST_NAMES), last_name = rng.pick(LAST_NAMES);
    const Town& town = rng.pick(TOWNS);
    c.name = fmt::format("{} {}", first_name, last_name);
    // The percent draw happens for every customer; the company pick only for the 8 in 100.
    if (rng.percent(8)) c.company = std::string(rng.pick(COMPANIES));
    c.email = make_email(rng, first_name, last_name, email_number);
    if (rng.percent(90)) c.phone = make_phone(rng, town.area_code);
    auto status_roll = rng.below(100);
    // 0-54 gives STATUSES[0], 55-79 STATUSES[1], 80-99 STATUSES[2]: 55, 25 and 20 in 100.
    c.status = std::string(status_roll < 55 ? STATUSES[0] : status_roll < 80 ? STATUSES[1] : STATUSES[2]);
    if (rng.percent(20)) c.notes = std::string(rng.pick(CUSTOMER_NOTES));
    c.street = fmt::format("{} {} {}", rng.between(1, 9999), rng.pick(STREETS), rng.pick(STREET_KINDS));
    // The letter comes from indexing the literal with 0 to 3, as in "Apt 12C".
    if (rng.percent(12)) c.street += fmt::format(" Apt {}{}", rng.between(1, 30), "ABCD"[rng.below(4)]);
    c.city = std::string(town.city);
    c.state = "OR";
    // Prefix plus two digits: "972" with 7 gives "97207".
    c.zip = fmt::format("{}{:02}", town.zip_prefix, rng.below(100));
    // The number of days from first to last, both included.
    Day span = last - first + 1;
    // The square root of a uniform draw makes later days likelier; with a span of 1000, a draw of
    // 0.25 lands on day 500, and three quarters of customers fall in the second half. The min
    // keeps the day inside the span.
    Day created = first + std::min<Day>(span - 1, static_cast<Day>(std::sqrt(rng.unit()) * static_cast<double>(span)));
    c.created_at = stamp_text(created, working_second(rng));

    // 0-5 gives one dog, 6-8 two, 9 three: 60, 30 and 10 in 100, so 1.5 on average.
    auto dog_roll = rng.below(10);
    std::size_t dogs = dog_roll < 6 ? 1 : dog_roll < 9 ? 2 : 3;
    for (std::size_t d = 0; d < dogs; ++d) {
        // Later dogs are kept from repeating the primary dog's name with one redraw.
        DogDraft dog = make_dog(rng, behaviors, d ? std::string_view(c.dogs[0].name) : std::string_view());
        c.dogs.push_back(std::move(dog));
    }
    return c;
}

// lifetime_value starts at 0; completed appointments raise it later through apply_lifetime_values.
constexpr std::string_view INSERT_CUSTOMER =
    "INSERT INTO customers (name, company, email, phone, status, lifetime_value, notes, address_street, "
    "address_city, address_state, address_zip, dog_name, dog_type, dog_behavior_id, behavior_explanation, "
    "created_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// sort_order holds the dog's position, 0 for the primary dog.
constexpr std::string_view INSERT_DOG =
    "INSERT INTO dogs (customer_id, dog_name, dog_type, dog_behavior_id, behavior_explanation, sort_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)";

// An empty id binds as SQL NULL rather than as a number.
Param opt_param(const std::optional<std::int64_t>& v) { return v ? Param(*v) : Param(Null{}); }

// Writes the customer with the primary-dog columns filled as the customer
// form's save leaves them, then the dogs; gives the number of dogs.
std::int64_t insert_customer_with_dogs(Connection& db, const CustomerDraft& c, std::vector<Param>& params) {
    // Both statements come from the connection by reference and are rebound for each row.
    Statement& insert_customer = db.prepare(INSERT_CUSTOMER);
    Statement& insert_dog = db.prepare(INSERT_DOG);
    // The primary dog fills the customer's dog_name, dog_type, dog_behavior_id and
    // behavior_explanation.
    const DogDraft& primary = c.dogs.front();
    // An address someone already typed in by hand gets a suffix; a second
    // clash is vanishingly unlikely, a tenth one impossible in practice.
    for (int attempt = 0;; ++attempt) {
        std::string email = c.email;
        if (attempt) email.insert(email.find('@'), fmt::format("-{}", attempt));
        // params is a buffer the caller passes in and reuses across rows.
        params.clear();
        // The order must match the placeholders of INSERT_CUSTOMER: name through zip, then the
        // primary dog's name and type.
        for (const std::string* text : std::initializer_list<const std::string*>{
                 &c.name, &c.company, &email, &c.phone, &c.status, &c.notes, &c.street, &c.city, &c.state, &c.zip,
                 &primary.name, &primary.type})
            params.emplace_back(*text);
        // Then behaviour id, explanation and created_at, the last three placeholders.
        params.push_back(opt_param(primary.behavior_id));
        params.emplace_back(primary.explanation);
        params.emplace_back(c.created_at);
        insert_customer.bind_all(params);
        try {
            insert_customer.step();
            break;
        } catch (const DbError& e) {
            // Only a unique violation is retried, for attempts 0 to 9; any other error, or the
            // tenth failure, leaves through write_unit.
            if (!e.is_unique_violation() || attempt == 9) throw;
        }
    }
    // Read right after the successful step, before any dog row changes it.
    std::int64_t customer_id = db.last_insert_id();
    // Dogs share the customer's created_at, and their position becomes sort_order.
    for (std::size_t d = 0; d < c.dogs.size(); ++d) {
        const DogDraft& dog = c.dogs[d];
        params.clear();
        params.emplace_back(customer_id);
        params.emplace_back(dog.name);
        params.emplace_back(dog.type);
        params.push_back(opt_param(dog.behavior_id));
        params.emplace_back(dog.explanation);
        params.emplace_back(static_cast<std::int64_t>(d));
        params.emplace_back(c.created_at);
        insert_dog.bind_all(params);
        insert_dog.step();
    }
    // The count is summed by seed_rows into SeedResult::dogs.
    return static_cast<std::int64_t>(c.dogs.size());
}

// ----------------------------------------------------------------- appointments

struct DogInfo {
    // The dog's row id, written to appointments.dog_id.
    std::int64_t id = 0;
    std::string name;
    // MEDIUM unless the breed text matches a listed breed.
    Size size = MEDIUM;
};

// first_dog and dog_count name a contiguous run in Population::dogs; dog_count 0 leaves first_dog
// unused.
struct CustomerInfo {
    std::int64_t id = 0;
    Day created = 0;
    std::size_t first_dog = 0;
    std::size_t dog_count = 0;
};

// Everything draw_visit and draft_appointment need, read once before appointments are drafted.
struct Population {
    std::vector<CustomerInfo> customers;
    std::vector<DogInfo> dogs;
    // The customers in the order they were added, with their running weight
    // in that order: the choice among those already on file on a given day.
    std::vector<std::size_t> by_created;
    // Creation days in by_created order, sorted, so upper_bound counts the customers on file by a
    // given day.
    std::vector<Day> created_days;
    // Running sums of status_weight in by_created order: weights 16, 4 and 1 give 16, 20 and 21.
    std::vector<std::uint64_t> cumulative_by_created;
    // The configured appointment types; seed_rows fills the defaults when this comes back empty.
    std::vector<std::string> types;
};

// Matches case-insensitively on the trimmed text: " labrador retriever " gives LARGE; free-typed
// or unknown breeds give MEDIUM.
Size size_of_breed(std::string_view type) {
    for (const auto& b : BREEDS)
        if (iequals(b.name, trim(type))) return b.size;
    return MEDIUM;
}

// Regular customers book far more often than one-time ones and prospects.
std::uint64_t status_weight(std::string_view status) {
    // A customer with STATUSES[0] is drawn 16 times as often as one with STATUSES[2].
    if (status == STATUSES[0]) return 16;  // Reoccurring
    if (status == STATUSES[1]) return 4;   // One Time
    if (status == STATUSES[2]) return 1;   // Prospective
    // Any other status text, such as one typed before the list changed, weighs 6.
    return 6;
}

// fallback_created stands in for a created_at that parse_day rejects.
Population load_population(Connection& db, Day fallback_created) {
    Population p;
    std::vector<std::uint64_t> weights;
    // Deleted customers are left out, so no appointment is drawn for them.
    db.each("SELECT id, status, created_at FROM customers WHERE is_deleted = 'N' ORDER BY id", [&](const Row& r) {
        CustomerInfo c;
        c.id = r["id"].as_int();
        c.created = parse_day(r["created_at"].text()).value_or(fallback_created);
        p.customers.push_back(c);
        weights.push_back(status_weight(r["status"].text()));
    });
    // Dogs come in customer order, so they are matched up in one pass.
    std::size_t at = 0;
    // Archived and deleted dogs are left out, so visits never bring them.
    db.each(
        "SELECT id, customer_id, dog_name, dog_type FROM dogs WHERE is_deleted = 'N' AND archived <> 'Y' "
        "ORDER BY customer_id, sort_order, id",
        [&](const Row& r) {
            std::int64_t owner = r["customer_id"].as_int();
            while (at < p.customers.size() && p.customers[at].id < owner) ++at;
            // A dog whose owner is not in the list, such as one of a deleted customer, is skipped.
            if (at == p.customers.size() || p.customers[at].id != owner) return;
            CustomerInfo& c = p.customers[at];
            // Dogs of one owner arrive together, so the run begins at the first one seen.
            if (c.dog_count == 0) c.first_dog = p.dogs.size();
            ++c.dog_count;
            std::string name = trim(r["dog_name"].text());
            // A blank name becomes "Dog", which then appears in titles.
            if (name.empty()) name = "Dog";
            p.dogs.push_back({r["id"].as_int(), std::move(name), size_of_breed(r["dog_type"].text())});
        });
    std::uint64_t total = 0;
    p.by_created.resize(p.customers.size());
    for (std::size_t i = 0; i < p.by_created.size(); ++i) p.by_created[i] = i;
    // Stable, so customers added on the same day keep their id order.
    std::stable_sort(p.by_created.begin(), p.by_created.end(),
                     [&](std::size_t a, std::size_t b) { return p.customers[a].created < p.customers[b].created; });
    total = 0;
    for (std::size_t i : p.by_created) {
        p.created_days.push_back(p.customers[i].created);
        // Adds the weight then stores the running total, so each entry includes its own customer.
        p.cumulative_by_created.push_back(total += weights[i]);
    }
    // May be empty; seed_rows supplies DEFAULT_APPT_TYPES in that case.
    p.types = get_appt_types(db);
    return p;
}

// start and end come from add_years around today; dates before today get past statuses.
struct DateRange {
    Day start = 0;  // the first possible date
    Day today = 0;
    Day end = 0;  // the last possible date
};

// Reminders are always written as 'N'; lifetime values are adjusted separately.
constexpr std::string_view INSERT_APPOINTMENT =
    "INSERT INTO appointments (customer_id, title, appt_date, appt_time, duration, type, location, notes, status, "
    "price, dog_id, remind_email, remind_sms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'N', 'N', ?)";

// The price in cents: by the dog's size and the services booked, 35 to 120
// dollars, mostly whole or half dollars.
std::int64_t pick_price_cents(Random& rng, Size size, std::size_t services) {
    // Indexed by Size, so SMALL starts at 35 and GIANT at 75 dollars.
    static constexpr std::int64_t BASE[] = {35, 45, 60, 75};
    // Each service past the first adds 8 and 0 to 25 is drawn on top: LARGE with two services
    // gives 68 to 93 dollars.
    std::int64_t dollars = BASE[size] + 8 * static_cast<std::int64_t>(services - 1) + rng.between(0, 25);
    // The clamp bounds the result; the highest draw, GIANT with three services, is 75 + 16 + 25 =
    // 116.
    dollars = std::clamp<std::int64_t>(dollars, 35, 120);
    auto roll = rng.below(100);
    // 0-69 gives whole dollars, 70-89 half dollars, 90-99 any cents from 1 to 99; between is only
    // drawn in that last case.
    std::int64_t cents = roll < 70 ? 0 : roll < 90 ? 50 : rng.between(1, 99);
    // Keeps the top price at exactly 120.00.
    if (dollars == 120) cents = 0;
    return dollars * 100 + cents;
}

int pick_duration(Random& rng, Size size, std::size_t services) {
    // Size plus service count, nudged by -1 to 1: a SMALL dog with one service gives 0 to 2.
    auto index = static_cast<std::int64_t>(size) + static_cast<std::int64_t>(services) + rng.between(-1, 1);
    // The clamp keeps the index inside DURATIONS whatever the nudge.
    return DURATIONS[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, DURATIONS.size() - 1))];
}

// "Full groom for Bella", "Bella – Bath & Clip", "Tidy-up".
std::string make_title(Random& rng, std::string_view dog, const std::string& types) {
    // 0-3 lists the services, 4-7 names the visit and the dog, 8-9 gives the visit alone.
    auto roll = rng.below(10);
    if (roll < 4) {
        std::string services = types;
        // The search resumes past the inserted " & ", so "Bath,Clip" becomes "Bath & Clip".
        for (auto at = services.find(','); at != std::string::npos; at = services.find(',', at + 3))
            services.replace(at, 1, " & ");
        return fmt::format("{} \u2013 {}", dog, services);
    }
    std::string_view visit = rng.pick(VISITS);
    if (roll < 8) return fmt::format("{} for {}", visit, dog);
    return std::string(visit);
}

// One to three of the configured types, in their configured order.
std::string pick_types(Random& rng, const std::vector<std::string>& types, std::size_t& chosen) {
    // 40 in 100 get one type; percent(67) is only drawn otherwise, giving about 40 in 100 two and
    // 20 in 100 three.
    std::size_t want = rng.percent(40) ? 1 : rng.percent(67) ? 2 : 3;
    // Never asks for more types than are configured, so the loop below ends.
    want = std::min(want, types.size());
    std::vector<bool> take(types.size(), false);
    // Draws indexes until enough distinct ones are marked; with no types, want is 0 and nothing is
    // drawn.
    for (std::size_t n = 0; n < want;) {
        auto i = static_cast<std::size_t>(rng.below(types.size()));
        if (!take[i]) take[i] = true, ++n;
    }
    std::vector<std::string> names;
    // Walking the flags keeps the configured order whatever order they were drawn in.
    for (std::size_t i = 0; i < types.size(); ++i)
        if (take[i]) names.push_back(types[i]);
    // At least 1, so price and duration, which subtract one from it, stay in range even with no
    // types.
    chosen = std::max<std::size_t>(1, want);
    // Joined with bare commas; make_title turns them into " & ".
    return join(names, ",");
}

// price is in dollars, from cents divided by 100.
struct AppointmentDraft {
    std::int64_t customer_id = 0;
    std::optional<std::int64_t> dog_id;
    std::string title, date, time, type, location, notes, status, created_at;
    std::int64_t duration = 0;
    double price = 0;
};

// Who comes and when: a customer (regulars more often), one of their dogs
// and a date.
struct Visit {
    // An index rather than a row id, so visits stay small and sort by it.
    std::uint32_t customer = 0;  // index into Population::customers
    // Set only when the customer has dogs on file.
    std::int32_t dog = -1;       // index into Population::dogs; -1 for none
    // Already moved off Sunday and to no earlier than the customer's creation day.
    Day date = 0;
};

// A visit: the day first, evenly over the whole range (a shop is about as
// busy every week, so a month of the calendar holds what a real one would),
// then a customer among those already on file that day, regulars more often.
Visit draw_visit(Random& rng, const Population& pop, const DateRange& range) {
    Visit v;
    // Uniform over the whole range, both ends included.
    Day day = rng.between(range.start, range.end);
    // Sunday moves to Monday, or to Saturday when Monday is past the range end.
    if (is_sunday(day)) day = day + 1 <= range.end ? day + 1 : day - 1;
    // Customers added on or before the day, as a count of entries of created_days.
    auto on_file = static_cast<std::size_t>(
        std::upper_bound(pop.created_days.begin(), pop.created_days.end(), day) - pop.created_days.begin());
    // When nobody was on file yet, the earliest customer is taken, and the date is moved to their
    // creation day below.
    if (on_file == 0) on_file = 1;  // nobody yet: the first customer, on a later day
    // r falls in 0 up to the weight total of those on file; every weight is at least 1, so the
    // bound is never 0.
    std::uint64_t r = rng.below(pop.cumulative_by_created[on_file - 1]);
    // The first running total above r: with 16, 20, 21 and r = 17 the second customer is chosen.
    auto at = std::upper_bound(pop.cumulative_by_created.begin(), pop.cumulative_by_created.begin() + on_file, r) -
              pop.cumulative_by_created.begin();
    std::size_t index = pop.by_created[static_cast<std::size_t>(at)];
    v.customer = static_cast<std::uint32_t>(index);
    const CustomerInfo& c = pop.customers[index];
    if (c.dog_count) {
        // The first dog comes along twice as often as each other one.
        auto k = static_cast<std::size_t>(rng.below(c.dog_count + 1));
        v.dog = static_cast<std::int32_t>(c.first_dog + (k == 0 ? 0 : k - 1));
    }
    // Never before the customer was added.
    v.date = std::max(day, c.created);
    // The creation day itself may be a Sunday, so the check repeats after the max.
    if (is_sunday(v.date)) ++v.date;
    return v;
}

// Puts the visits in the order they are written: date windows, one after
// the other, and inside a window by customer. A batch then touches a small
// slice of every index on appointments (the date ones and the customer and
// dog ones) and a small slice of the customers it updates, instead of pages
// all over the file; with about as many windows as batches per window, the
// pages written per batch drop to a fraction.
void order_for_writing(std::vector<Visit>& visits, std::int64_t batch) {
    // Orders by date first; the windows below cut that order into date slices.
    auto by_date = [](const Visit& a, const Visit& b) { return a.date < b.date; };
    std::stable_sort(visits.begin(), visits.end(), by_date);
    double batches = static_cast<double>(visits.size()) / static_cast<double>(batch);
    // About the square root of the batch count: 100000 visits in batches of 1000 give 100 batches
    // and 10 windows.
    auto windows = static_cast<std::size_t>(std::max(1.0, std::round(std::sqrt(batches))));
    // Rounded up so every visit lands in a window: 100000 over 10 windows gives 10000 each.
    std::size_t per_window = (visits.size() + windows - 1) / windows;
    // Inside a window, one customer's visits sit together, still in date order.
    auto by_customer = [](const Visit& a, const Visit& b) {
        return a.customer != b.customer ? a.customer < b.customer : a.date < b.date;
    };
    for (std::size_t from = 0; from < visits.size(); from += per_window) {
        auto first = visits.begin() + static_cast<std::ptrdiff_t>(from);
        auto last = visits.begin() + static_cast<std::ptrdiff_t>(std::min(visits.size(), from + per_window));
        // Stable, so equal keys keep their date order from the first sort.
        std::stable_sort(first, last, by_customer);
    }
}

// The rest of a visit: a start on the quarter hour that ends by closing
// time, services, price and duration by the dog's size, a status that fits
// the date, notes now and then, and when it was booked.
AppointmentDraft draft_appointment(Random& rng, const Population& pop, const DateRange& range, const Visit& v) {
    AppointmentDraft a;
    const CustomerInfo& c = pop.customers[v.customer];
    // v.dog is -1 for a customer with no dogs on file, which leaves dog_id empty.
    const DogInfo* dog = v.dog >= 0 ? &pop.dogs[static_cast<std::size_t>(v.dog)] : nullptr;
    a.customer_id = c.id;
    if (dog) a.dog_id = dog->id;
    // Without a dog, price and duration use MEDIUM.
    Size size = dog ? dog->size : MEDIUM;

    a.date = day_text(v.date);
    std::size_t services = 1;
    a.type = pick_types(rng, pop.types, services);
    a.duration = pick_duration(rng, size, services);
    // Starts that still end by closing: a 90 minute visit gives (600 - 90) / 15 + 1 = 35 slots,
    // the last at 16:30.
    auto slots = static_cast<std::uint64_t>((CLOSING_MINUTE - OPENING_MINUTE - a.duration) / SLOT_MINUTES + 1);
    // At least one slot, so below never gets 0.
    auto slot = static_cast<std::int64_t>(rng.below(std::max<std::uint64_t>(1, slots)));
    auto start = OPENING_MINUTE + SLOT_MINUTES * slot;
    a.time = fmt::format("{:02}:{:02}", start / 60, start % 60);
    a.price = static_cast<double>(pick_price_cents(rng, size, services)) / 100.0;

    a.status = APPT_STATUSES[0];  // Scheduled
    // Only past dates change status; today and later stay APPT_STATUSES[0].
    if (v.date < range.today) {
        auto roll = rng.below(100);
        // 0-2 stays APPT_STATUSES[0], 3-12 gets APPT_STATUSES[2], and 13-99 APPT_STATUSES[1]: 3,
        // 10 and 87 in 100.
        a.status = roll < 3 ? APPT_STATUSES[0] : roll < 13 ? APPT_STATUSES[2] : APPT_STATUSES[1];
    }
    // A cancel note uses the percent(60) draw; otherwise a general note is tried at 15 in 100.
    if (a.status == APPT_STATUSES[2] && rng.percent(60)) a.notes = std::string(rng.pick(CANCEL_NOTES));
    else if (rng.percent(15)) a.notes = std::string(rng.pick(APPT_NOTES));
    // Empty otherwise, as for notes.
    if (rng.percent(8)) a.location = std::string(rng.pick(LOCATIONS));

    // Booked up to two months ahead, never before the customer was added,
    // at the latest yesterday.
    auto lead_roll = rng.below(10);
    // 0-2 books 0 to 3 days ahead, 3-7 4 to 21, 8-9 22 to 60.
    Day lead = lead_roll < 3 ? rng.between(0, 3) : lead_roll < 8 ? rng.between(4, 21) : rng.between(22, 60);
    // A visit ten days from now booked five ahead would be in the future, so it becomes yesterday;
    // the customer's creation day is the floor.
    Day booked = std::max(std::min(v.date - lead, range.today - 1), c.created);
    // Uses "Dog" for a customer without dogs on file.
    a.title = make_title(rng, dog ? std::string_view(dog->name) : std::string_view("Dog"), a.type);
    a.created_at = stamp_text(booked, working_second(rng));
    return a;
}

// The draft's strings are moved out, so a is spent after this call.
void insert_appointment_row(Connection& db, AppointmentDraft& a, std::vector<Param>& params) {
    Statement& insert = db.prepare(INSERT_APPOINTMENT);
    params.clear();
    params.emplace_back(a.customer_id);
    // Bound in the order of INSERT_APPOINTMENT's placeholders; duration comes between time and
    // type.
    for (std::string* text : {&a.title, &a.date, &a.time}) params.emplace_back(std::move(*text));
    params.emplace_back(a.duration);
    for (std::string* text : {&a.type, &a.location, &a.notes, &a.status}) params.emplace_back(std::move(*text));
    // Bound as a floating value, as the draft holds it.
    params.emplace_back(a.price);
    params.push_back(opt_param(a.dog_id));
    params.emplace_back(std::move(a.created_at));
    insert.bind_all(params);
    insert.step();
}

// For the length of a batch, a page cache large enough to keep every page
// the batch reads and changes (the connection's own is small, and pages it
// has to let go are written out and read back again and again); the
// connection goes back to its pool with its own setting.
class BatchCache {
public:
    // SQLite reads a negative cache_size as KiB, so -65536 asks for 64 MiB.
    static constexpr std::int64_t KIB = 64 * 1024;

    // Reads the connection's value before changing it, so the destructor can put it back.
    explicit BatchCache(Connection& db) : db_(db), previous_(db.scalar("PRAGMA cache_size").as_int()) {
        db_.exec(fmt::format("PRAGMA cache_size = {}", -KIB));
    }
    // Runs at the end of the batch's scope, in write_unit, on success and on exceptions alike.
    ~BatchCache() {
        try {
            // A failure is swallowed, as throwing from a destructor during unwinding would end the
            // program.
            db_.exec(fmt::format("PRAGMA cache_size = {}", previous_));
        } catch (const DbError&) {
            // The connection keeps the larger cache; nothing else changes.
        }
    }
    // Not copyable, so the setting is restored exactly once.
    BatchCache(const BatchCache&) = delete;
    BatchCache& operator=(const BatchCache&) = delete;

private:
    Connection& db_;
    std::int64_t previous_;
};

// Adds each contribution of the batch as adjust_lifetime_value would have
// added it right after its appointment was inserted: per customer in
// insertion order, never below 0.
void apply_lifetime_values(Connection& db, std::vector<std::pair<std::int64_t, double>>& contributions) {
    // Stable, so each customer's contributions keep the order their appointments were inserted in,
    // which the clamp at 0 depends on.
    std::stable_sort(contributions.begin(), contributions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Both statements are prepared once per batch and rebound for each customer.
    Statement& read = db.prepare("SELECT lifetime_value FROM customers WHERE id = ?");
    Statement& write = db.prepare("UPDATE customers SET lifetime_value = ? WHERE id = ?");
    for (std::size_t i = 0; i < contributions.size();) {
        std::int64_t customer = contributions[i].first;
        read.bind_all({customer});
        bool found = read.step();
        // Reads the current value, with 0.0 as the fallback; a missing customer starts from 0.
        double total = found ? read.row().at(0).as_double(0.0) : 0.0;
        // Reset so the statement can be bound again for the next customer.
        read.reset();
        for (; i < contributions.size() && contributions[i].first == customer; ++i) {
            // Each amount is added then clamped at 0 one by one: 10.00 with -15.00 then 20.00
            // gives 20.00, not 15.00.
            total = std::max(0.0, total + contributions[i].second);
            // Turns a negative zero, which compares equal to 0, into a plain zero before it is
            // stored.
            if (total == 0) total = 0;
        }
        // The customer's contributions have been consumed; with no row there is nothing to write.
        if (!found) continue;
        write.bind_all({total, customer});
        write.step();
    }
}

}  // namespace

// Writes every customer batch before any appointment; each batch is its own write_unit, and a stop
// leaves the finished ones in place.
SeedResult seed_rows(const SeedOptions& options, const SeedProgressFn& progress) {
    SeedResult result;
    Random rng(options.random_seed);
    // A batch size of 0 or less is taken as 1.
    const std::int64_t batch = std::max<std::int64_t>(1, options.batch_size);

    // An empty today means the local date of the running machine.
    std::string today_text = options.today.empty() ? local_now_text("%Y-%m-%d") : options.today;
    auto today = parse_day(today_text);
    // parse_day ignores trailing text, so the length check rejects anything beyond the ten date
    // characters.
    if (!today || today_text.size() != 10) throw std::invalid_argument("not a date: " + today_text);
    // Negative year counts act as 0.
    const int past_years = std::max(0, options.past_years), future_years = std::max(0, options.future_years);
    // start and end are the same calendar day past_years back and future_years ahead of today.
    const DateRange range{add_years(*today, -past_years), *today, add_years(*today, future_years)};
    // Customers were added over the same past years, the last one yesterday.
    const Day created_last = *today - 1, created_first = std::min(range.start, created_last);

    // With no callback the run always continues; a callback returning false stops it after the
    // current batch.
    auto report = [&](std::string_view phase, std::int64_t done, std::int64_t total) {
        if (!progress) return true;
        return progress({std::string(phase), done, total, result.customers, result.dogs, result.appointments});
    };
    // One buffer shared by every insert of the run.
    std::vector<Param> params;

    // ---- customers and their dogs
    std::optional<std::int64_t> email_base;
    // done counts customers already written; the last batch may be smaller.
    for (std::int64_t done = 0; done < options.customers;) {
        const std::int64_t n = std::min(batch, options.customers - done);
        // Each batch drafts and writes in one unit and returns the dogs it added.
        std::int64_t dogs = write_unit([&](Connection& db) {
            // Read once, in the first batch; later numbers follow from done: with a base of 200,
            // the first customer of the second batch of 100 gets 301.
            if (!email_base) email_base = email_number_base(db);
            // Reloaded for every batch, from the connection of that unit.
            const Behaviors behaviors = load_behaviors(db);
            std::int64_t added = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                std::int64_t email_number = *email_base + done + i + 1;
                CustomerDraft c = draft_customer(rng, behaviors, created_first, created_last, email_number);
                added += insert_customer_with_dogs(db, c, params);
            }
            return added;
        });
        done += n;
        result.customers += n;
        result.dogs += dogs;
        // Checked after the batch is written, so a stop never leaves a batch half done.
        if (!report("customers", done, options.customers)) {
            result.stopped = true;
            return result;
        }
    }

    // ---- appointments, over every customer there is now
    if (options.appointments <= 0) return result;
    // Includes customers that were on file before this run, not only the new ones.
    Population pop = read_unit([&](Connection& db) { return load_population(db, created_first); });
    // With no customer on file, no visit can be drawn.
    if (pop.customers.empty()) return result;
    // Types come from settings; with none configured, the built-in list is used.
    if (pop.types.empty()) pop.types.assign(DEFAULT_APPT_TYPES.begin(), DEFAULT_APPT_TYPES.end());

    std::vector<Visit> visits;
    visits.reserve(static_cast<std::size_t>(options.appointments));
    // All visits are drawn before any appointment is drafted, so the order of draws is independent
    // of the batch size.
    for (std::int64_t i = 0; i < options.appointments; ++i) visits.push_back(draw_visit(rng, pop, range));
    // Written in this order from here on; drafting follows it, so the batch size changes which
    // draws go to which visit.
    order_for_writing(visits, batch);

    std::vector<std::pair<std::int64_t, double>> contributions;
    for (std::int64_t done = 0; done < options.appointments;) {
        const std::int64_t n = std::min(batch, options.appointments - done);
        // Cleared per batch, so each unit only applies its own appointments.
        contributions.clear();
        write_unit([&](Connection& db) {
            // Lives for this unit only; the connection gets its own cache size back when the
            // lambda returns.
            BatchCache cache(db);
            for (std::int64_t i = done; i < done + n; ++i) {
                // The rest of each appointment is drafted here, in written order.
                AppointmentDraft a = draft_appointment(rng, pop, range, visits[static_cast<std::size_t>(i)]);
                // The contribution rule of the appointment pages.
                if (a.status == APPT_STATUSES[1] && a.price > 0) contributions.emplace_back(a.customer_id, a.price);
                insert_appointment_row(db, a, params);
            }
            // After every insert of the batch, in the same unit, so the rows and the values change
            // together.
            apply_lifetime_values(db, contributions);
        });
        done += n;
        result.appointments += n;
        // Same rule as for customers: a stop only comes between finished batches.
        if (!report("appointments", done, options.appointments)) {
            result.stopped = true;
            return result;
        }
    }
    return result;
}

}  // namespace wagbury::core
