#pragma once
// Message and every payload type it can hold.

#include "core/protocol/ai_messages.hpp"
#include "core/protocol/debug_messages.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/git_branch_messages.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/relay_messages.hpp"
#include "core/protocol/screen_messages.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/protocol/stream_messages.hpp"
#include "core/protocol/workspace_messages.hpp"
