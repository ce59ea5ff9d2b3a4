/*
 * Reads a chat-completion reply into ChatCompletionResponse by walking JsonReader records. Each
 * record shape lists its field names in the order of the struct's members. read_record calls the
 * record's lambda with the position of the field it met, and a switch sends that position to the
 * matching reader. Choices are read through read_list and read_choice, and each choice's message
 * goes through the request side's read_chat_message. The reader runs without path tracking, and
 * nothing but white space may follow the reply.
 */
#include "wire/chat_response.h"

#include "wire/json_reader.h"
#include "wire/message_reader.h"

namespace tarnwick::wire {
namespace {

using detail::JsonReader;
using detail::RecordShape;

// Positions here are the `i` values the switches below dispatch on, so this order and the cases
// must agree.
constexpr std::string_view kResponseFields[] = {"id",    "object",  "created",
                                                "model", "choices", "usage"};
constexpr RecordShape kResponseShape{"struct ChatCompletionResponse",
                                     "struct ChatCompletionResponse with 6 elements",
                                     kResponseFields, 6, 0b111111};

constexpr std::string_view kChoiceFields[] = {"index", "message", "finish_reason"};
constexpr RecordShape kChoiceShape{"struct ChatCompletionChoice",
                                   "struct ChatCompletionChoice with 3 elements", kChoiceFields, 3,
                                   0b111};

constexpr std::string_view kUsageFields[] = {"prompt_tokens", "completion_tokens", "total_tokens"};
constexpr RecordShape kUsageShape{"struct Usage", "struct Usage with 3 elements", kUsageFields, 3,
                                  0b111};

// read_unsigned already refuses values above UINT32_MAX, so the narrowing cast loses no bits.
// `out` is written only on success.
bool read_u32(JsonReader& r, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!r.read_unsigned(UINT32_MAX, "u32", value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_usage(JsonReader& r, Usage& usage) {
  return r.read_record(kUsageShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_u32(r, usage.prompt_tokens);
      case 1:
        return read_u32(r, usage.completion_tokens);
      // The shape has three fields, so the last case takes position 2.
      default:
        return read_u32(r, usage.total_tokens);
    }
  });
}

bool read_choice(JsonReader& r, ChatCompletionChoice& choice) {
  return r.read_record(kChoiceShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_u32(r, choice.index);
      case 1:
        return detail::read_chat_message(r, choice.message);
      default:
        return r.read_string(choice.finish_reason);
    }
  });
}

bool read_response(JsonReader& r, ChatCompletionResponse& response) {
  return r.read_record(kResponseShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(response.id);
      case 1:
        return r.read_string(response.object);
      case 2:
        // With the full u64 bound, only negatives and numbers with a fraction or exponent, or too
        // long for u64, are refused.
        return r.read_unsigned(UINT64_MAX, "u64", response.created);
      case 3:
        return r.read_string(response.model);
      case 4:
        return detail::read_list(r, response.choices,
                                 [&](ChatCompletionChoice& c) { return read_choice(r, c); });
      default:
        return read_usage(r, response.usage);
    }
  });
}

}  // namespace

std::expected<ChatCompletionResponse, JsonError> read_chat_completion_response(
    std::string_view body) {
  // Without a path, a failure carries only message and place.
  JsonReader reader(body, /*track_path=*/false);
  ChatCompletionResponse response;
  // end() refuses anything but white space after the reply.
  if (!read_response(reader, response) || !reader.end()) {
    return std::unexpected(reader.take_error());
  }
  return response;
}

}  // namespace tarnwick::wire
