// Mutated and random bodies: every one gives a record or a well-formed failure, and every request
// that is read writes out to a text that reads back as the same request.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "wire/chat_request.h"
#include "wire/chat_response.h"

namespace tarnwick::wire {
namespace {

// Mutation starts from these request bodies: the first spells records as objects with escapes,
// nested extra members and exponent numbers, the second lists fields by position as an array.
const char* const kRequestSeeds[] = {
    R"({"model":"m","messages":[{"role":"user","content":"hi \u00e9\ud83d\ude00\n"},)"
    R"({"role":{"assistant":null},"content":[{"type":"text","text":"a"},)"
    R"({"type":1,"image_url":["u",null]}],"tool_calls":[["1","function",["f","{}"]]]}],)"
    R"("temperature":0.5,"top_p":1e-3,"max_tokens":9,"stream":false,"x":[{"y":[1,2.5e3]}],)"
    R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
    R"("parameters":{"b":[true,null,-1],"a":{"c":"\t"}}}}],"tool_choice":["function",["f"]],)"
    R"("stop":["\\"]})",
    R"(["m",[["system","s",null,"id",null]],1,2,3,true,null,"auto",null])",
};

// One reply body, mutated once in each round whose request was read.
const char* const kReplySeeds[] = {
    R"({"id":"x","object":"o","created":5,"model":"m","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"{\"intent\":\"SHELL\"}"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"extra":[{}]})",
};

void check_failure(const JsonError& e, std::string_view body) {
  ASSERT_FALSE(e.message.empty());
  ASSERT_GE(e.line, 1u);
  std::size_t lines = 1;
  for (char c : body) lines += c == '\n';
  ASSERT_LE(e.line, lines);
  ASSERT_LE(e.column, body.size());
}

// Applies one to four random edits, each replacing, inserting, deleting up to three bytes or
// truncating at a random offset; edits stop once the body is empty, since an offset must be drawn
// below its size.
std::string mutate(std::string body, std::mt19937& rng) {
  static constexpr char kBytes[] = "{}[]\":,\\ntrufals0-1e.E+9u\x01\x7f\xc3\xa9\xff\xed\xa0 ";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !body.empty(); ++i) {
    const std::size_t at = rng() % body.size();
    // The minus one leaves out the table's terminating null.
    const char b = kBytes[rng() % (sizeof kBytes - 1)];
    switch (rng() % 4) {
      case 0:
        body[at] = b;
        break;
      case 1:
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), b);
        break;
      case 2:
        body.erase(at, 1 + rng() % 3);
        break;
      default:
        // at is below the size, so truncation always drops at least one byte.
        body.resize(at);
        break;
    }
  }
  return body;
}

TEST(ReaderRobustness, MutatedBodiesGiveARecordOrAFailure) {
  // A fixed seed makes every run mutate the same way, so a failing body can be reproduced.
  std::mt19937 rng(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int read_requests = 0;
  // Rounds stop at 6000 or when the 20 second deadline passes.
  for (int round = 0; round < 6000 && std::chrono::steady_clock::now() < deadline; ++round) {
    // Rounds alternate between the two request seeds.
    const std::string body = mutate(kRequestSeeds[round % 2], rng);
    const auto req = read_chat_completion_request(body);
    if (!req) {
      check_failure(req.error(), body);
      continue;
    }
    ++read_requests;
    // Any request that is read must write to text that reads back as an equal request.
    const std::string written = write_chat_completion_request(*req);
    const auto again = read_chat_completion_request(written);
    ASSERT_TRUE(again.has_value()) << body << "\n" << written;
    ASSERT_EQ(*again, *req) << body;

    // The reply and generic JSON readers are only exercised in rounds whose request was read, and
    // only their failures are checked.
    const std::string reply = mutate(kReplySeeds[0], rng);
    const auto rep = read_chat_completion_response(reply);
    if (!rep) check_failure(rep.error(), reply);
    const auto value = read_json_value(body);
    if (!value) check_failure(value.error(), body);
  }
  // At least one read must succeed, or the round-trip checks would never have run.
  EXPECT_GT(read_requests, 0);
}

TEST(ReaderRobustness, RandomBytesGiveAFailure) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Bodies are 0 to 63 random bytes, the empty body included; only a failing read is checked.
    std::string body(rng() % 64, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    const auto req = read_chat_completion_request(body);
    if (!req) check_failure(req.error(), body);
    const auto value = read_json_value(body);
    if (!value) check_failure(value.error(), body);
  }
}

}  // namespace
}  // namespace tarnwick::wire

#include "wire/message_reader.h"

namespace tarnwick::wire {
namespace {

// Part lists of the usual shapes take a shortcut; everything it gives up on goes the exact way.
// Both must come to the same record or the same failure on any body.
std::expected<ChatCompletionRequest, JsonError> read_exactly(std::string_view body) {
  // Builds a request through detail::read_request with shortcuts turned off, so every part list
  // takes the exact path; a failure is taken from the reader.
  detail::JsonReader reader(body, /*track_path=*/true);
  reader.set_shortcuts(false);
  ChatCompletionRequest request;
  if (!detail::read_request(reader, request)) return std::unexpected(reader.take_error());
  return request;
}

TEST(ReaderShortcuts, AgreeWithTheExactReading) {
  const char* const contents[] = {
      R"([])",
      R"([{"type":"text","text":"a"},{"image_url":{"detail":null,"url":"u"},"type":"image_url"}])",
      R"([{"type":"text","text":"a","image_url":{"url":"u"}}])",
      R"([{"type":"image_url","image_url":{"url":"u","detail":"high"},"text":"t"}])",
      R"([{"type":"text","text":"a"},{"type":"text"}])",
      R"([{"type":"text","text":"a","text":"b"}])",
      R"([{"type":"image_url","image_url":{"url":"u","url":"v"}}])",
      R"([{"type":"image_url","image_url":{"url":"u","x":1}}])",
      R"([{"type":"text","text":"a","x":[[[[1]]]]}])",
      R"([{"t\u0079pe":"text","text":"\u00e9\ud83d\ude00"}])",
      R"([{"type":"text","text":"a"} , {"type" : "text" , "text" : "b"} ])",
      R"([{"type":"text","text":"a"},])",
      R"([{"type":"text","text":"a",}])",
      R"([{"type":"text","text":"a"})",
      R"([{"type":"text","text":"\x"}])",
      "[{\"type\":\"text\",\"text\":\"\xff\"}]",
      R"([{"type":"image_url"}])",
      R"([{"type":"image_url","text":"t"}])",
      R"([{"type":"text","image_url":{"url":"u"}}])",
      R"([{"text":"a"}])",
      R"([{}])",
      R"([{"type":"video","text":"a"}])",
      R"([{"type":"text","type":"text","text":"a"}])",
      R"([{"type":1,"image_url":{"url":"u"}}])",
      R"([["text","a"]])",
      R"([{"type":"text","text":null}])",
      R"([{"type":"image_url","image_url":{"detail":"x"}}])",
      R"([{"type":"image_url","image_url":{"url":"u","detail":5}}])",
      R"([{"type":"image_url","image_url":{"url":"u","detail":"a","detail":"b"}}])",
      R"([{"type":"image_url","image_url":"u"}])",
      R"([{"type":"image_url","image_url":["u",null]}])",
      R"([5])",
  };
  std::mt19937 rng(99);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int compared = 0;
  for (int round = 0; round < 4000 && std::chrono::steady_clock::now() < deadline; ++round) {
    const char* content = contents[static_cast<std::size_t>(round) % std::size(contents)];
    std::string body =
        std::string(R"({"model":"m","messages":[{"role":"user","content":)") + content + "}]}";
    // The first pass uses each content unchanged; later rounds mutate the whole body, cycling
    // through the list.
    if (round >= static_cast<int>(std::size(contents))) body = mutate(body, rng);
    const auto quick = read_chat_completion_request(body);
    const auto exact = read_exactly(body);
    // Both readers must agree on success, and then on the record or on the exact failure.
    ASSERT_EQ(quick.has_value(), exact.has_value()) << body;
    if (quick) {
      ASSERT_EQ(*quick, *exact) << body;
    } else {
      ASSERT_EQ(quick.error(), exact.error()) << body;
    }
    ++compared;
  }
  // More than 100 comparisons must fit before the deadline.
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace tarnwick::wire
