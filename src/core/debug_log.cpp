/*
 * Builds one private logger the first time a diagnostic line is written in debug mode and shares
 * it under a mutex. debug_log_line copies the pointer under the lock and writes outside it, so the
 * copy keeps the logger alive while it writes.
 */
#include "core/debug_log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/text.hpp"

namespace wagbury::core {

namespace {
std::mutex g_log_mutex;
std::shared_ptr<spdlog::logger> g_logger;
}  // namespace

bool is_debug_mode() {
    const char* v = std::getenv("WAGBURY_DEBUG");
    // A variable that trim leaves empty (for example only spaces) counts as off, the same as an
    // unset one.
    return v && !trim(v).empty();
}

void configure_debug_logging() {
    if (!is_debug_mode()) return;
    std::lock_guard lock(g_log_mutex);
    // The check runs under the lock, so two threads that get here at once cannot each build a
    // logger.
    if (g_logger) return;
    // A logger of our own, not registered as the default: its lines never
    // reach any general log.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    g_logger = std::make_shared<spdlog::logger>("wagbury.debug", sink);
    g_logger->set_pattern("[DEBUG %H:%M:%S] %v", spdlog::pattern_time_type::local);
    g_logger->set_level(spdlog::level::info);
    g_logger->flush_on(spdlog::level::info);
}

void debug_log_line(std::string_view message) {
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(g_log_mutex);
        logger = g_logger;
    }
    // Outside debug mode configure_debug_logging returns at once, so the pointer stays null and
    // nothing is written.
    if (!logger) {
        configure_debug_logging();
        std::lock_guard lock(g_log_mutex);
        logger = g_logger;
    }
    if (logger) logger->info(message);
}

}  // namespace wagbury::core
