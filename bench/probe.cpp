// Times the program's own work for one page, without HTTP: the request is
// handed to the application in-process as the server would hand it, signed
// in as the first administrator, and the response (streamed or not) is
// drained. For profiling a single page while changing it:
//
//   build-bench/bench/wagbury_probe --data DIR --path /customers/1/edit [--count N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "app/wagburycrm.hpp"
#include "core/db.hpp"
#include "web/app.hpp"
#include "web/allocator.hpp"
#include "web/server.hpp"

using namespace wagbury;

int main(int argc, char** argv) {
    web::tune_allocator();
    CLI::App cli{"Time one page of the application in-process"};
    std::string data, target;
    int count = 5000;
    cli.add_option("--data", data, "data folder")->required();
    cli.add_option("--path", target, "path with query")->required();
    cli.add_option("--count", count, "requests");
    CLI11_PARSE(cli, argc, argv);
    ::setenv("WAGBURY_DATA_DIR", data.c_str(), 1);
    auto app = app::create_app();
    std::int64_t admin = core::read_unit([](core::Connection& db) {
        return db.query_one("SELECT id FROM users WHERE role = 'admin' AND is_active = 1 ORDER BY id LIMIT 1")
            ->at(0)
            .as_int();
    });

    auto once = [&] {
        web::Request req;
        req.method = "GET";
        auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) {
            req.query_string = target.substr(q + 1);
            req.args = web::parse_query(req.query_string);
        }
        req.headers.emplace("host", "127.0.0.1");
        req.session.set_user_id(admin);
        web::Response res = app->dispatch(req);
        std::size_t bytes = res.body.size();
        if (res.stream) {
            std::string piece;
            for (bool more = true; more;) {
                piece.clear();
                more = res.stream(piece);
                bytes += piece.size();
            }
        }
        return std::make_pair(res.status, bytes);
    };
    auto [status, bytes] = once();
    for (int i = 0; i < count / 10; ++i) once();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) once();
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
    std::printf("%s: status %d, %zu bytes, %.1f us per request\n", target.c_str(), status, bytes, us);
}
