/*
 * Names the calling thread, cutting first because pthread_setname_np rejects an overlong name
 * instead of shortening it.
 */
#include "common/async/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace quarn::common::async {

void set_current_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quarn::common::async
