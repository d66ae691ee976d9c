// Chat completions through an OpenAI-compatible HTTP API.

var DEFAULT_BASE_URL = "https://api.openai.com/v1";

function config_text(key) {
  var value = addon.get_config(key);
  return value === undefined || value === null ? "" : String(value);
}

function base_url() {
  var base = config_text("base_url").trim();
  if (base === "") base = DEFAULT_BASE_URL;
  return base.replace(/\/+$/, "");
}

function chat_completion(messages, options) {
  options = options || {};
  var model = options.model || config_text("model") || "gpt-4";

  var temperature;
  if (options.temperature !== undefined) {
    temperature = options.temperature;
  } else {
    temperature = parseFloat(config_text("temperature") || "0.7");
  }
  var max_tokens;
  if (options.max_tokens !== undefined) {
    max_tokens = options.max_tokens;
  } else {
    max_tokens = parseInt(config_text("max_output_tokens") || "4096", 10);
  }

  var list = messages.slice();
  var system_prompt = config_text("system_prompt");
  if (system_prompt !== "" && !list.some(function (m) { return m && m.role === "system"; })) {
    list.unshift({ role: "system", content: system_prompt });
  }
  var user_prompt = config_text("user_prompt");
  if (user_prompt !== "") {
    list = list.map(function (m) {
      if (!m || m.role !== "user") return m;
      var copy = {};
      for (var key in m) copy[key] = m[key];
      copy.content = user_prompt.replace("{text}", function () { return String(m.content); });
      return copy;
    });
  }

  var body = {
    model: model,
    messages: list,
    temperature: temperature,
    max_tokens: max_tokens,
    stream: false
  };
  if (options.tools) body.tools = options.tools;

  var extra = config_text("extra_body");
  if (extra.trim() !== "") {
    try {
      var parsed = JSON.parse(extra);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
        for (var name in parsed) body[name] = parsed[name];
      }
    } catch (e) {
      addon.log("extra_body is not valid JSON; ignored");
    }
  }

  var headers = { "Content-Type": "application/json" };
  var api_key = config_text("api_key");
  if (api_key !== "") headers["Authorization"] = "Bearer " + api_key;

  var answer = JSON.parse(addon.http_request("POST", base_url() + "/chat/completions", headers, JSON.stringify(body)));
  if (answer.status !== 200) {
    throw new Error("LLM API error: HTTP " + answer.status + " - " + answer.body);
  }
  return answer.body;
}

async function get_default_model() {
  return config_text("model") || "gpt-3.5-turbo";
}
