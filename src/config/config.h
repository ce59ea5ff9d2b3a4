// The configuration record: eight sections, every key with its type, and the two default levels.
// A section absent from the document takes its section default (`T::section_default()`); a key
// absent from a present section takes its key default (the member initialisers below). The levels
// differ only for the two routing intent lists and `require_confirmation_for`.
// Plain values: copying a Config is a deep copy; read from any thread once loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::config {

inline constexpr const char* kDefaultUpstreamUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultLlmEndpoint = "http://127.0.0.1:8081/v1/chat/completions";

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = kDefaultUpstreamUrl;
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  bool operator==(const ServerConfig&) const = default;
  static ServerConfig section_default() { return {}; }
};

struct LlmConfig {
  std::string endpoint = kDefaultLlmEndpoint;
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  bool operator==(const LlmConfig&) const = default;
  static LlmConfig section_default() { return {}; }
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;   // key default: empty
  std::vector<std::string> remote_only_intents;  // key default: empty
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  bool operator==(const RoutingConfig&) const = default;
  static RoutingConfig section_default() {
    RoutingConfig c;
    c.local_only_intents = {"SHELL", "META"};
    c.remote_only_intents = {"ARCHITECTURE", "EXPLORATION"};
    return c;
  }
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;  // the line limit of the message compression
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
  static TextCompressionConfig section_default() { return {}; }
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories = {"assets", "icons",  "images",
                                                  "img",    "static", "public"};
  bool operator==(const ImagePipelineConfig&) const = default;
  static ImagePipelineConfig section_default() { return {}; }
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = {"ls",   "find", "grep",   "wc",    "cat", "head",
                                               "tail", "git",  "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for;  // key default: empty
  bool operator==(const ToolExecutionConfig&) const = default;
  static ToolExecutionConfig section_default() {
    ToolExecutionConfig c;
    c.require_confirmation_for = {"rm"};
    return c;
  }
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/tarnwick";
  bool operator==(const CacheConfig&) const = default;
  static CacheConfig section_default() { return {}; }
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
  static LoggingConfig section_default() { return {}; }
};

struct Config {
  ServerConfig server = ServerConfig::section_default();
  LlmConfig llm = LlmConfig::section_default();
  RoutingConfig routing = RoutingConfig::section_default();
  TextCompressionConfig text_compression = TextCompressionConfig::section_default();
  ImagePipelineConfig image_pipeline = ImagePipelineConfig::section_default();
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache = CacheConfig::section_default();
  LoggingConfig logging = LoggingConfig::section_default();
  bool operator==(const Config&) const = default;
};

}  // namespace tarnwick::config
