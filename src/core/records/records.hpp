#pragma once
// Every record that protocol messages carry.

#include "core/records/byte_data.hpp"
#include "core/records/connection.hpp"
#include "core/records/conversation.hpp"
#include "core/records/error_code.hpp"
#include "core/records/file_ops.hpp"
#include "core/records/files.hpp"
#include "core/records/git.hpp"
#include "core/records/launch.hpp"
#include "core/records/screen.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "core/records/session_id.hpp"
#include "core/records/stream.hpp"
#include "core/records/terminal_size.hpp"
#include "core/records/voice.hpp"
#include "core/records/watch.hpp"
