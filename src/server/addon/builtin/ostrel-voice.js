// Speech recognition through the local speech service: describes the upload, the server sends the audio.

var DEFAULT_BASE_URL = "https://127.0.0.1:8398";

function config_text(key) {
  var value = addon.get_config(key);
  return value === undefined || value === null ? "" : String(value);
}

function transcribe_descriptor(audio, options) {
  var base = config_text("base_url").trim() || DEFAULT_BASE_URL;
  base = base.replace(/\/+$/, "").split("localhost").join("127.0.0.1");
  var descriptor = { url: base + "/v1/audio/transcriptions", response_text_path: "text" };
  var token = config_text("access_token");
  if (token !== "") descriptor.headers = { Authorization: "Bearer " + token };
  var language = (addon.get_config("language") === undefined ? "auto" : config_text("language")).trim();
  if (language !== "" && language.toLowerCase() !== "auto") descriptor.query = { language: language };
  return JSON.stringify({ code: 0, descriptor: descriptor });
}
