/*
 * Seeds the application model from the client settings and gives two ways to send to the server:
 * directly, or through a callable that can be handed to other code. Both depend on `client`, which
 * starts null.
 */
#include "app/app_state/app_state.hpp"

namespace quarn::app::app_state {

// Members not listed keep their in-class defaults. language_follows_system is stored separately
// because `locale` holds just the resolved language, from which the System choice could not be
// recovered.
AppState::AppState(const ClientConfig& config, ui::Sender<AppMessage> sender,
                   std::shared_ptr<common::async::Runtime> rt)
    : font(config.font),
      terminal_font(config.terminal_font),
      terminal_theme(config.terminal_theme),
      editor_font(config.editor_font),
      microphone_device_key(config.microphone_device_key),
      servers(config.servers),
      server_index(config.server_index),
      terminal_font_size(config.terminal_font_size),
      editor_font_size(config.editor_font_size),
      editor_tab_width(config.editor_tab_width),
      windows_explorer_context_menu(config.windows_explorer_context_menu),
      linux_file_manager_context_menu(config.linux_file_manager_context_menu),
      theme_mode(config.theme_mode),
      window_theme(window_theme_from_config(config.window_theme)),
      language_follows_system(config.language == LocaleConfig::System),
      locale(locale_from_config(config.language)),
      ui_sender(std::move(sender)),
      runtime(std::move(rt)) {
    // Runs in the body, once every member is constructed.
    install_screen_defaults();
}

expected<void, std::string> AppState::send_to_server(core::protocol::Message message) const {
    if (!client) return unexpected(std::string("not connected to a server"));
    return client->send_message(std::move(message));
}

MessageSend AppState::message_send() const {
    if (!client) return {};
    // Captures the shared connection, not `this`, so the callable may outlive this object; after
    // `client` is replaced it still sends on the old connection.
    return [client = client](core::protocol::Message message) {
        return client->send_message(std::move(message));
    };
}

}  // namespace quarn::app::app_state
