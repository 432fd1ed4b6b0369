// The measured pages, and what each one runs: the application is loaded
// in-process (as the launcher loads it), served on a loopback port, and each
// page is fetched once with the statement observer switched on.
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "app/wagburycrm.hpp"
#include "bench.hpp"
#include "core/clock.hpp"
#include "core/db.hpp"
#include "launcher/launcher.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/server.hpp"

namespace wagbury::bench {

// Opens read-only because the query only reads. sqlite3_close is called on the failure path too,
// since SQLite can hand back a handle even when the open fails, and closing a null handle does
// nothing.
std::optional<std::int64_t> busiest_customer(const fs::path& db) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        throw BenchError("cannot open " + db.string());
    }
    // Only appointments and customers with is_deleted = 'N' are counted. Ties on the count go to
    // the smallest customer_id, so the same database always yields the same customer. For example,
    // ids 7 and 3 with 40 appointments each give 3.
    const char* sql =
        "SELECT a.customer_id FROM appointments a JOIN customers c ON c.id = a.customer_id "
        "WHERE a.is_deleted = 'N' AND c.is_deleted = 'N' "
        "GROUP BY a.customer_id ORDER BY COUNT(*) DESC, a.customer_id LIMIT 1";
    std::optional<std::int64_t> id;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        id = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (!id) {
        // No appointments at all: any customer will do.
        if (sqlite3_prepare_v2(handle, "SELECT id FROM customers WHERE is_deleted = 'N' ORDER BY id LIMIT 1", -1,
                               &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            id = sqlite3_column_int64(stmt, 0);
        // sqlite3_finalize accepts the null statement that a failed prepare leaves, so each path
        // ends here without a separate check.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    // Empty when the database has no live customer at all; page_list then falls back to id 1.
    return id;
}

std::vector<Page> page_list(std::optional<std::int64_t> customer) {
    // With no customer the detail and edit pages still point at id 1, so they are listed and get
    // measured or fail with their own status rather than vanishing from the table.
    const std::string cid = customer ? std::to_string(*customer) : std::string("1");
    return {
        {"dashboard", "/", true},
        {"customer list", "/customers", false},
        {"customer detail", "/customers/" + cid, true},
        {"customer edit form", "/customers/" + cid + "/edit", false},
        {"schedule upcoming", "/schedule?view=upcoming", false},
        {"schedule past", "/schedule?view=past", false},
        {"calendar month", "/schedule?view=calendar&month=" + core::local_now_text("%Y-%m"), true},
        {"daily print", "/daily-schedule-print?date=" + core::local_now_text("%Y-%m-%d"), false},
        {"api stats", "/api/stats", true},
        {"appointment form", "/schedule/new", true},
    };
}

std::string sign_in(int port, const std::string& admin_password) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(60, 0);
    // The password is URL-encoded so that an '&' or '=' in it cannot split the form body into
    // other fields.
    const std::string body = "username=admin&password=" + web::url_encode(admin_password);
    auto r = client.Post("/login", body, "application/x-www-form-urlencoded");
    if (!r) throw BenchError("sign-in request failed: " + httplib::to_string(r.error()));
    const std::string prefix = std::string(web::SESSION_COOKIE) + "=";
    // httplib keeps headers in a multimap, so find returns the first Set-Cookie and the loop walks
    // every following one with the same name.
    for (auto it = r->headers.find("Set-Cookie"); it != r->headers.end() && it->first == "Set-Cookie"; ++it) {
        const std::string& v = it->second;
        if (v.rfind(prefix, 0) != 0) continue;
        std::string cookie = v.substr(0, v.find(';'));
        // Success needs both the 302 redirect of a completed sign-in and a session cookie with a
        // nonempty value; attributes after the first ';' are dropped, leaving "name=value" ready
        // for a Cookie header.
        if (r->status == 302 && cookie.size() > prefix.size()) return cookie;
    }
    throw BenchError("signing in as admin failed (status " + std::to_string(r->status) +
                     "): is ADMIN_PASSWORD the password this data folder's administrator was made with?");
}

// Each page yields one entry, even when it fails, so the result lines up with `pages` index by
// index.
std::vector<CapturedPage> capture_pages(const std::vector<Page>& pages, const std::string& admin_password) {
    auto app = app::create_app();
    web::Server server(*app);
    const int port = server.bind("127.0.0.1", 0);
    std::thread serving([&] { server.listen(); });
    // Declared after the serving thread, so it is destroyed first: on a normal return or any throw
    // below, the observer is cleared, the server stopped and the thread joined before
    // std::thread's destructor runs on a joinable thread, which would terminate the program.
    struct Stop {
        web::Server& server;
        std::thread& thread;
        ~Stop() {
            core::set_statement_observer({});
            server.stop();
            if (thread.joinable()) thread.join();
        }
    } stop{server, serving};
    if (!launcher::_wait_for_server("127.0.0.1", port, std::chrono::seconds(30)))
        throw BenchError("the in-process server did not start");

    const std::string cookie = sign_in(port, admin_password);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    // The read timeout is 300 seconds, much longer than sign-in's 60, so that a slow page on a
    // large database is still captured rather than dropped.
    client.set_read_timeout(300, 0);
    const httplib::Headers headers{{"Cookie", cookie}};

    // The observer runs on the server's thread while this thread clears and copies `recorded`, so
    // every access goes through this mutex.
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<CapturedPage> out;
    for (const auto& wanted : pages) {
        CapturedPage got;
        got.page = wanted;
        std::fprintf(stderr, "  %-20s %s\n", wanted.name.c_str(), wanted.target.c_str());
        // One warm-up fetch: the recorded one is the steady state that the
        // load run sees.
        auto warm = client.Get(wanted.target.c_str(), headers);
        if (!warm) {
            got.error = "request failed: " + httplib::to_string(warm.error());
            out.push_back(std::move(got));
            continue;
        }
        {
            std::lock_guard lock(mutex);
            recorded.clear();
        }
        // Switched on only around the recorded fetch, so the statements of sign-in and of the
        // warm-up fetch are not counted.
        core::set_statement_observer([&](std::string_view sql) {
            std::lock_guard lock(mutex);
            recorded.emplace_back(sql);
        });
        auto r = client.Get(wanted.target.c_str(), headers);
        // Cleared before the reply is examined, so nothing the server does afterwards lands in
        // this page's list.
        core::set_statement_observer({});
        if (!r) {
            got.error = "request failed: " + httplib::to_string(r.error());
        } else {
            got.status = r->status;
            got.body = r->body;
            if (r->status != 200) {
                got.error = "answered " + std::to_string(r->status);
                // A redirect names its target, e.g. "answered 302 → /login" when the session is
                // not accepted.
                if (r->has_header("Location")) got.error += " → " + r->get_header_value("Location");
            }
        }
        {
            std::lock_guard lock(mutex);
            // Copied even for a failed or non-200 answer, so the statements the server ran for it
            // are still shown.
            got.statements = recorded;
        }
        out.push_back(std::move(got));
    }
    return out;
}

}  // namespace wagbury::bench
