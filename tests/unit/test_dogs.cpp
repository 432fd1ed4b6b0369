// Dogs: the form's dog rows, reconciling them with the stored dogs, photo
// files and their names, the photo route, the archive toggle and the kennel
// card.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/customers.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "support/test_server.hpp"
#include "web/http.hpp"

using namespace wagbury;
using namespace wagbury::testing;
namespace fs = std::filesystem;

namespace {

// Copies each pair into a FormFields, so a test can write form input as a literal list and pass it
// straight to the parser.
core::FormFields fields_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    core::FormFields out;
    for (const auto& [k, v] : pairs) out.emplace(k, v);
    return out;
}

// Creates the parent folders first, so a test can place a file in the upload folder or the data
// folder even before that folder exists. Binary mode writes the bytes exactly as given.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Reads the whole file in binary mode, so a comparison sees the stored bytes exactly as they are
// on disk.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the bare file names in the upload folder, sorted so they can be compared with a fixed
// vector. The error_code overload gives an empty list for a missing folder instead of throwing.
std::vector<std::string> upload_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(core::UPLOAD_DIR(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test owns a TempDataDir and a TestServer. SetUp signs in as admin before the test body
// runs, so page requests reach the routes under test. The helpers write rows directly through
// write_unit and read them back through read_unit. This lets a test set up state, such as deleted
// or foreign dogs, without going through the form.
struct DogFixture : ::testing::Test {
    TempDataDir data;
    TestServer server;
    void SetUp() override { server.sign_in_admin(); }

    // The email is derived from the name. The id is read from the same connection that did the
    // insert, so it belongs to this customer.
    std::int64_t add_customer(const std::string& name) {
        return core::write_unit([&](core::Connection& db) {
            db.execute("INSERT INTO customers (name, email) VALUES (?, ?)", name, name + "@example.com");
            return db.last_insert_id();
        });
    }
    // Inserts a dog directly with the sort_order given. Its dog_type is the name plus " breed",
    // which keeps stored types apart from the " type" suffix that row_for puts on form rows.
    std::int64_t add_dog(std::int64_t customer, const std::string& name, int sort_order,
                         std::optional<std::string> photo = std::nullopt) {
        return core::write_unit([&](core::Connection& db) {
            db.execute("INSERT INTO dogs (customer_id, dog_name, dog_type, sort_order, dog_photo) VALUES (?, ?, ?, ?, ?)",
                       customer, name, name + " breed", sort_order, photo);
            return db.last_insert_id();
        });
    }
    // The result of query_one is dereferenced without a check, so the id must exist.
    core::Row dog(std::int64_t id) {
        return *core::read_unit([&](core::Connection& db) { return db.query_one("SELECT * FROM dogs WHERE id = ?", id); });
    }
    // Same precondition as dog: the customer id must exist.
    core::Row customer(std::int64_t id) {
        return *core::read_unit(
            [&](core::Connection& db) { return db.query_one("SELECT * FROM customers WHERE id = ?", id); });
    }
    // Runs _save_dogs inside a single write unit. The upload set is empty unless a test passes
    // files keyed by form field.
    void save(std::int64_t customer_id, const std::vector<core::DogRow>& rows, const core::PhotoUploads& uploads = {}) {
        core::write_unit([&](core::Connection& db) { core::_save_dogs(db, customer_id, rows, uploads); });
    }
};

using DogRows = DogFixture;
using DogPhotos = DogFixture;
using DogPages = DogFixture;
using KennelCard = DogFixture;

// Builds a form row. With no id the row stands for a new dog. The type is the name plus " type",
// so a test can tell which row fed the customer's primary-dog columns.
core::DogRow row_for(std::optional<std::int64_t> id, const std::string& name) {
    core::DogRow r;
    if (id) r.dog_id = std::to_string(*id);
    r.dog_name = name;
    r.dog_type = name + " type";
    return r;
}

}  // namespace

// ---------------------------------------------------------------- parsing

TEST(DogForm, ParsesRowsAndClampsTheCount) {
    // Each case pairs a raw dog_count with the number of rows expected. Missing, non-numeric,
    // zero, negative and fractional counts all fall back to one row. Surrounding spaces are
    // trimmed. Anything above twenty, even a value beyond the 64-bit range, is capped at twenty.
    struct Case {
        std::optional<std::string> count;
        std::size_t rows;
    } cases[] = {{std::nullopt, 1}, {"abc", 1}, {"0", 1}, {"-3", 1}, {"3", 3}, {" 2 ", 2},
                 {"25", 20},        {"20", 20}, {"2.5", 1}, {"99999999999999999999", 20}};
    for (const auto& c : cases) {
        core::FormFields f;
        if (c.count) f.emplace("dog_count", *c.count);
        EXPECT_EQ(core::_parse_dogs_from_form(f).size(), c.rows) << (c.count ? *c.count : "(absent)");
    }

    // Row 0 shows that every text field is trimmed and that "1" sets clear_photo. Row 1 shows that
    // "yes" does not set it. dog_name_2 lies past the count of two, so it is never read.
    auto rows = core::_parse_dogs_from_form(fields_of({{"dog_count", "2"},
                                                       {"dog_id_0", " 7 "},
                                                       {"dog_name_0", "  Rex  "},
                                                       {"dog_behavior_id_0", " 2 "},
                                                       {"behavior_explanation_0", " nips "},
                                                       {"clear_photo_0", "1"},
                                                       {"dog_id_1", "  "},
                                                       {"clear_photo_1", "yes"},
                                                       {"dog_name_2", "Beyond the count"}}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dog_id, "7");
    EXPECT_EQ(rows[0].dog_name, "Rex");
    EXPECT_EQ(rows[0].dog_behavior_id, "2");
    EXPECT_EQ(rows[0].behavior_explanation, "nips");
    EXPECT_TRUE(rows[0].clear_photo);
    // An id of only spaces trims to nothing and is treated as absent, so the row becomes a new
    // dog. A missing behavior id is also absent, while a missing name comes back as an empty
    // string.
    EXPECT_FALSE(rows[1].dog_id);
    EXPECT_FALSE(rows[1].dog_behavior_id);
    EXPECT_FALSE(rows[1].clear_photo);
    EXPECT_EQ(rows[1].dog_name, "");
}

// Each case gives the uploaded name, the name secure_filename makes of it, and the lower-cased
// extension photo_extension finds in that safe name. Separators of either slash kind, leading
// dots, runs of spaces and characters such as angle brackets are dropped or folded. For example,
// "../../etc/passwd" keeps only "etc_passwd". Only the last dot counts, so "photo.tar.JPEG" gives
// ".jpeg". photo_extension still returns ".pdf", so the check that a file is a photo type happens
// elsewhere.
TEST(DogPhotoNames, SafeNamesAndExtensions) {
    struct Case {
        std::string sent, safe, ext;
    } cases[] = {
        {"Rex.JPG", "Rex.JPG", ".jpg"},
        {"My cool dog.webp", "My_cool_dog.webp", ".webp"},
        {"../../etc/passwd", "etc_passwd", ""},
        {"..\\..\\win\\rex.png", "win_rex.png", ".png"},
        {".hidden.png", "hidden.png", ".png"},
        {"  spaced  .gif ", "spaced_.gif", ".gif"},
        {"notes.pdf", "notes.pdf", ".pdf"},
        {"noextension", "noextension", ""},
        {"photo.tar.JPEG", "photo.tar.JPEG", ".jpeg"},
        {"caf\xc3\xa9.png", "caf.png", ".png"},
        {"<script>.png", "script.png", ".png"},
        {"...", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::secure_filename(c.sent), c.safe) << c.sent;
        EXPECT_EQ(core::photo_extension(core::secure_filename(c.sent)), c.ext) << c.sent;
    }
}

// ---------------------------------------------------------------- saving

TEST_F(DogRows, ReconcilesStoredDogsWithTheRows) {
    // Ann has Rex and Bella, and Bob has Max. Rex is given a photo file, so the test can show that
    // a soft-deleted dog keeps its file.
    auto ann = add_customer("ann");
    auto bob = add_customer("bob");
    auto rex = add_dog(ann, "Rex", 0);
    auto bella = add_dog(ann, "Bella", 1);
    auto max = add_dog(bob, "Max", 0);
    auto rex_photo = "dog_" + std::to_string(rex) + ".png";
    core::write_unit([&](core::Connection& db) { db.execute("UPDATE dogs SET dog_photo = ? WHERE id = ?", rex_photo, rex); });
    write_file(core::UPLOAD_DIR() / rex_photo, "rex-photo");

    // Bella first, a row carrying Bob's dog, and a new dog; Rex left out.
    auto bella_row = row_for(bella, "Bella Renamed");
    bella_row.dog_behavior_id = "1";
    // Each row's position becomes its sort_order: Bella 0, the Max row 1, Newbie 2. A row carrying
    // another customer's dog id does not touch that dog; it creates a new dog for Ann instead. A
    // stored dog with no row is soft-deleted.
    save(ann, {bella_row, row_for(max, "Not Max"), row_for(std::nullopt, "Newbie")});

    auto dogs = core::read_unit([&](core::Connection& db) { return core::_get_customer_dogs(db, ann); });
    // Only three dogs come back, in sort_order, and Rex is not among them, so _get_customer_dogs
    // leaves out soft-deleted dogs.
    ASSERT_EQ(dogs.size(), 3u);
    EXPECT_EQ(dogs[0]["id"].as_int(), bella);
    EXPECT_EQ(dogs[0]["dog_name"].text(), "Bella Renamed");
    EXPECT_EQ(dogs[0]["sort_order"].as_int(), 0);
    EXPECT_NE(dogs[1]["id"].as_int(), max);  // a new dog of Ann's, not Bob's
    EXPECT_EQ(dogs[1]["dog_name"].text(), "Not Max");
    EXPECT_EQ(dogs[2]["dog_name"].text(), "Newbie");
    EXPECT_EQ(dogs[2]["sort_order"].as_int(), 2);

    // Bob's dog is untouched; Rex is in the recycle bin with his photo kept.
    EXPECT_EQ(dog(max)["dog_name"].text(), "Max");
    EXPECT_EQ(dog(max)["customer_id"].as_int(), bob);
    EXPECT_EQ(dog(rex)["is_deleted"].text(), "Y");
    EXPECT_FALSE(dog(rex)["deleted_at"].is_null());
    EXPECT_EQ(read_file(core::UPLOAD_DIR() / rex_photo), "rex-photo");

    // The primary-dog columns follow the first row.
    auto c = customer(ann);
    EXPECT_EQ(c["dog_name"].text(), "Bella Renamed");
    EXPECT_EQ(c["dog_type"].text(), "Bella Renamed type");
    EXPECT_EQ(c["dog_behavior_id"].as_int(), 1);
    EXPECT_TRUE(c["dog_photo"].is_null());

    // A row naming a deleted dog makes a new one; the deleted one stays so.
    save(ann, {row_for(rex, "Rex again")});
    EXPECT_EQ(dog(rex)["is_deleted"].text(), "Y");
    EXPECT_EQ(dog(rex)["dog_name"].text(), "Rex");
    EXPECT_EQ(customer(ann)["dog_name"].text(), "Rex again");
}

TEST_F(DogRows, SwappingRowsSwapsOrderAndPrimaryDog) {
    auto ann = add_customer("ann");
    auto rex = add_dog(ann, "Rex", 0);
    auto bella = add_dog(ann, "Bella", 1);
    save(ann, {row_for(rex, "Rex"), row_for(bella, "Bella")});
    EXPECT_EQ(customer(ann)["dog_name"].text(), "Rex");

    // Reversing the rows rewrites both sort_order values and moves the primary-dog columns to
    // Bella.
    save(ann, {row_for(bella, "Bella"), row_for(rex, "Rex")});
    EXPECT_EQ(dog(bella)["sort_order"].as_int(), 0);
    EXPECT_EQ(dog(rex)["sort_order"].as_int(), 1);
    EXPECT_EQ(customer(ann)["dog_name"].text(), "Bella");
    EXPECT_EQ(customer(ann)["dog_type"].text(), "Bella type");

    // The same dog named by two rows: the second row becomes its own dog
    // instead of overwriting the first.
    save(ann, {row_for(bella, "Bella"), row_for(bella, "Twin")});
    // Only two live dogs remain. The Twin row was inserted as a new dog rather than written a
    // second time into Bella.
    auto dogs = core::read_unit([&](core::Connection& db) { return core::_get_customer_dogs(db, ann); });
    ASSERT_EQ(dogs.size(), 2u);
    EXPECT_EQ(dogs[0]["dog_name"].text(), "Bella");
    EXPECT_EQ(dogs[1]["dog_name"].text(), "Twin");
    EXPECT_NE(dogs[1]["id"].as_int(), bella);
}

// ---------------------------------------------------------------- photos

TEST_F(DogPhotos, StoringReplacesTheDogsOneFile) {
    // The name dog_70.png starts with dog_7, so this shows that replacing dog 7's photo removes
    // only dog 7's own file, not every file sharing that prefix.
    write_file(core::UPLOAD_DIR() / "dog_7.png", "old");
    write_file(core::UPLOAD_DIR() / "dog_70.png", "another dog");

    core::PhotoUpload rex{"Rex.JPG", "new jpeg"};
    // The stored name is dog_ plus the id plus the upload's lower-cased extension. The dog's old
    // .png is removed, leaving one file per dog.
    EXPECT_EQ(core::_save_dog_photo(&rex, 7), "dog_7.jpg");
    EXPECT_EQ(upload_files(), (std::vector<std::string>{"dog_7.jpg", "dog_70.png"}));
    EXPECT_EQ(read_file(core::UPLOAD_DIR() / "dog_7.jpg"), "new jpeg");

    // Not a photo type, no extension, no file: nothing written or removed.
    for (const auto& name : {"notes.pdf", "Rex", "", ".jpg"}) {
        core::PhotoUpload other{name, "bytes"};
        EXPECT_FALSE(core::_save_dog_photo(&other, 7)) << name;
    }
    // A null upload means no file came with the request, and it too yields no name.
    EXPECT_FALSE(core::_save_dog_photo(nullptr, 7));
    EXPECT_EQ(upload_files(), (std::vector<std::string>{"dog_7.jpg", "dog_70.png"}));

    // Removal ignores names that are not a bare file of the folder.
    write_file(data.path() / "crm-copy.txt", "keep");
    // A name that climbs out of the folder, no name at all, and a missing file are each ignored
    // without throwing. The file outside the folder survives.
    core::_delete_dog_photo("../crm-copy.txt");
    core::_delete_dog_photo(std::nullopt);
    core::_delete_dog_photo("missing.png");
    EXPECT_TRUE(fs::exists(data.path() / "crm-copy.txt"));
    core::_delete_dog_photo("dog_70.png");
    EXPECT_EQ(upload_files(), (std::vector<std::string>{"dog_7.jpg"}));
}

TEST_F(DogPhotos, SaveKeepsReplacesOrClearsAPhoto) {
    auto ann = add_customer("ann");
    auto rex = add_dog(ann, "Rex", 0);
    auto rex_png = "dog_" + std::to_string(rex) + ".png";
    auto rex_jpg = "dog_" + std::to_string(rex) + ".jpg";
    core::write_unit([&](core::Connection& db) { db.execute("UPDATE dogs SET dog_photo = ? WHERE id = ?", rex_png, rex); });
    write_file(core::UPLOAD_DIR() / rex_png, "png");

    // notes.pdf is ignored without a word: the current photo stays.
    save(ann, {row_for(rex, "Rex")}, {{"dog_photo_0", {"notes.pdf", "%PDF"}}});
    EXPECT_EQ(dog(rex)["dog_photo"].text(), rex_png);
    EXPECT_TRUE(fs::exists(core::UPLOAD_DIR() / rex_png));

    // An accepted upload is stored as the .jpg name and the old png is deleted. Rex is the first
    // row, so the customer's dog_photo follows.
    save(ann, {row_for(rex, "Rex")}, {{"dog_photo_0", {"Rex.JPG", "jpeg"}}});
    EXPECT_EQ(dog(rex)["dog_photo"].text(), rex_jpg);
    EXPECT_EQ(customer(ann)["dog_photo"].text(), rex_jpg);
    EXPECT_EQ(upload_files(), std::vector<std::string>{rex_jpg});

    // Remove-photo ticked with a new file in the same row: removed, file ignored.
    auto clear = row_for(rex, "Rex");
    clear.clear_photo = true;
    save(ann, {clear}, {{"dog_photo_0", {"new.png", "png"}}});
    EXPECT_TRUE(dog(rex)["dog_photo"].is_null());
    EXPECT_TRUE(customer(ann)["dog_photo"].is_null());
    EXPECT_TRUE(upload_files().empty());

    // A new dog's upload is stored under its new id.
    save(ann, {row_for(rex, "Rex"), row_for(std::nullopt, "Pup")}, {{"dog_photo_1", {"pup.webp", "webp"}}});
    auto dogs = core::read_unit([&](core::Connection& db) { return core::_get_customer_dogs(db, ann); });
    ASSERT_EQ(dogs.size(), 2u);
    EXPECT_EQ(dogs[1]["dog_photo"].text(), "dog_" + dogs[1]["id"].text() + ".webp");

    // Redisplay after a failed save: each row shows its stored dog's photo.
    auto merged = core::_merge_dogs_for_display({row_for(dogs[1]["id"].as_int(), "x"), row_for(999, "y")}, dogs);
    EXPECT_EQ(merged[0].dog_photo, dogs[1]["dog_photo"].text());
    EXPECT_FALSE(merged[1].dog_photo);
}

TEST_F(DogPhotos, RouteServesOnlySafeNames) {
    // Names that secure_filename would change, plus an html file, are placed in the folder to
    // check that the route refuses them or sends them as plain bytes.
    write_file(core::UPLOAD_DIR() / "dog_1.png", "\x89PNG-bytes");
    write_file(core::UPLOAD_DIR() / "dog_2.jpeg", "jpeg-bytes");
    write_file(core::UPLOAD_DIR() / ".hidden.png", "HIDDEN-BYTES");
    write_file(core::UPLOAD_DIR() / "my dog.png", "SPACED-BYTES");
    write_file(core::UPLOAD_DIR() / "notes.html", "<script>alert(1)</script>");

    // Content-Type follows the extension, and nosniff tells the browser not to guess a different
    // type.
    auto r = server.get("/uploads/dogs/dog_1.png");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\x89PNG-bytes");
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(server.get("/uploads/dogs/dog_2.jpeg").header("Content-Type"), "image/jpeg");
    // Whatever else lies in the folder is never sent as a page.
    EXPECT_EQ(server.get("/uploads/dogs/notes.html").header("Content-Type"), "application/octet-stream");

    // Every name here is refused with 404: an encoded space, an encoded backslash or slash, a
    // leading dot, a bare "..", and a missing file. "my%20dog.png" decodes to a file that exists,
    // yet it is still refused. The body checks show that no refused file's bytes leak into the
    // error response.
    for (std::string name : {"my%20dog.png", ".hidden.png", "a%5Cdog_1.png", "..%2Fcrm.db", "..", "missing.png",
                                    "%2E%2E%2Fcrm.db"}) {
        auto refused = server.get("/uploads/dogs/" + name);
        EXPECT_EQ(refused.status, 404) << name;
        EXPECT_EQ(refused.body.find("HIDDEN-BYTES"), std::string::npos) << name;
        EXPECT_EQ(refused.body.find("SPACED-BYTES"), std::string::npos) << name;
    }
    // For the spaced name the 404 body is empty.
    EXPECT_EQ(server.get("/uploads/dogs/my%20dog.png").body, "");
}

// ---------------------------------------------------------------- pages

TEST_F(DogPages, FormWithPhotosThroughTheServer) {
    // Each item is name, content, file name and content type; only the file parts set the last
    // two. Dog 1's pdf is dropped without failing the form.
    httplib::MultipartFormDataItems items = {
        {"name", "Photo Owner", "", ""},
        {"email", "owner@example.com", "", ""},
        {"dog_count", "2", "", ""},
        {"dog_name_0", "Rex", "", ""},
        {"dog_photo_0", "png-bytes", "Rex.PNG", "image/png"},
        {"dog_name_1", "Notes", "", ""},
        {"dog_photo_1", "%PDF", "notes.pdf", "application/pdf"},
    };
    auto r = server.post_multipart("/customers/new", items);
    // A successful create redirects to the customer's page, and the last path segment of that
    // location is the new id.
    ASSERT_EQ(r.status, 302);
    auto page = server.get(r.location());
    auto id = r.location().substr(r.location().rfind('/') + 1);
    auto dogs = core::read_unit([&](core::Connection& db) { return core::_get_customer_dogs(db, std::stoll(id)); });
    ASSERT_EQ(dogs.size(), 2u);
    // Only Rex's png is stored, under his new id. The pdf row keeps a null photo and adds no file.
    std::string photo = "dog_" + dogs[0]["id"].text() + ".png";
    EXPECT_EQ(dogs[0]["dog_photo"].text(), photo);
    EXPECT_TRUE(dogs[1]["dog_photo"].is_null());
    EXPECT_EQ(upload_files(), std::vector<std::string>{photo});
    EXPECT_NE(page.body.find("src=\"/uploads/dogs/" + photo + "\""), std::string::npos);

    // A failed edit shows the stored thumbnail again with the typed values.
    r = server.post("/customers/" + id + "/edit",
                    {{"name", ""}, {"email", "owner@example.com"}, {"dog_count", "1"},
                     {"dog_id_0", dogs[0]["id"].text()}, {"dog_name_0", "Rex typed"}});
    // The empty name fails validation, so the form is shown again with status 200 instead of a
    // redirect. The typed dog name is kept, and the thumbnail comes from the stored dog because
    // the post carried no photo.
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("src=\"/uploads/dogs/" + photo + "\""), std::string::npos);
    EXPECT_NE(r.body.find("value=\"Rex typed\""), std::string::npos);
}

TEST_F(DogPages, BehaviorNoLongerOfferedStaysChosen) {
    auto ann = add_customer("ann");
    auto rex = add_dog(ann, "Rex", 0);
    // Behavior 3 is marked deleted in dog_behaviors while Rex still points at it.
    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE dog_behaviors SET is_deleted = 'Y' WHERE id = 3");
        db.execute("UPDATE dogs SET dog_behavior_id = 3 WHERE id = ?", rex);
    });
    auto form = server.get("/customers/" + std::to_string(ann) + "/edit");
    // The edit form keeps option 3 selected for Rex, and the text "Problematic" does not appear
    // anywhere on the page.
    EXPECT_NE(form.body.find("<option value=\"3\" selected>"), std::string::npos);
    EXPECT_EQ(form.body.find("Problematic"), std::string::npos);
}

TEST_F(DogPages, ArchiveToggle) {
    auto ann = add_customer("ann");
    auto rex = add_dog(ann, "Rex", 0);
    auto gone = add_dog(ann, "Gone", 1);
    core::write_unit([&](core::Connection& db) { db.execute("UPDATE dogs SET is_deleted = 'Y' WHERE id = ?", gone); });

    // The same GET flips archived. The first call archives Rex and redirects to the owner's edit
    // page, which shows the flash message.
    auto r = server.get("/customers/dogs/" + std::to_string(rex) + "/archive");
    EXPECT_EQ(r.location(), "/customers/" + std::to_string(ann) + "/edit");
    EXPECT_NE(server.get(r.location()).body.find("Dog archived."), std::string::npos);
    EXPECT_EQ(dog(rex)["archived"].text(), "Y");
    // _get_customer_dogs_map leaves archived dogs out, and Ann, with no dogs left, has no entry at
    // all.
    EXPECT_EQ(core::_get_customer_dogs_map().count(ann), 0u);

    // A second call flips the flag back and the dog returns to the map.
    r = server.get("/customers/dogs/" + std::to_string(rex) + "/archive");
    EXPECT_NE(server.get(r.location()).body.find("Dog unarchived."), std::string::npos);
    EXPECT_EQ(core::_get_customer_dogs_map()[ann].size(), 1u);

    // A soft-deleted dog and an unknown id both redirect to the customer list with "Dog not
    // found.", so a deleted dog cannot be toggled.
    for (auto id : {gone, std::int64_t{999}}) {
        r = server.get("/customers/dogs/" + std::to_string(id) + "/archive");
        EXPECT_EQ(r.location(), "/customers");
        EXPECT_NE(server.get("/customers").body.find("Dog not found."), std::string::npos);
    }
}

TEST_F(KennelCard, VisitsAreClamped) {
    auto ann = add_customer("ann");
    core::write_unit([&](core::Connection& db) {
        // Twelve completed appointments on consecutive days, each with a numbered note, so the
        // number of notes on the card equals the number of visits shown.
        for (int i = 1; i <= 12; ++i)
            db.execute(
                "INSERT INTO appointments (customer_id, title, appt_date, appt_time, status, notes) "
                "VALUES (?, 'Groom', ?, '10:00', 'Completed', ?)",
                ann, "2025-03-" + std::string(i < 10 ? "0" : "") + std::to_string(i), "visit-note-" + std::to_string(i));
    });
    auto count_visits = [](const std::string& body) {
        int n = 0;
        // Counts every occurrence of the note prefix. The search restarts one character after each
        // hit, so "visit-note-1" and "visit-note-12" each count once.
        for (auto at = body.find("visit-note-"); at != std::string::npos; at = body.find("visit-note-", at + 1)) ++n;
        return n;
    };
    // The default is five visits. Values clamp to between one and ten, so zero and negatives show
    // one and fifty shows ten. A non-numeric value falls back to the default of five, not to one.
    struct Case {
        std::string query;
        int shown;
    } cases[] = {{"", 5}, {"?visits=0", 1}, {"?visits=-3", 1}, {"?visits=3", 3}, {"?visits=50", 10}, {"?visits=abc", 5}};
    for (const auto& c : cases) {
        auto r = server.get("/customers/" + std::to_string(ann) + "/kennel-card-print" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(count_visits(r.body), c.shown) << c.query;
    }
    // Newest first.
    auto r = server.get("/customers/" + std::to_string(ann) + "/kennel-card-print?visits=2");
    // With two visits shown, note 12 appears before note 11, so the latest appointment comes
    // first.
    EXPECT_LT(r.body.find("visit-note-12"), r.body.find("visit-note-11"));

    // An unknown customer gets a 404 with a fixed plain-text body.
    r = server.get("/customers/999/kennel-card-print");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Customer not found");
}
