// Readable failure output for classifications in test assertions.
#pragma once

#include <ostream>

#include "intent/intent.h"
#include "text/float_text.h"

namespace tarnwick::intent {

inline void PrintTo(const IntentClassification& c, std::ostream* os) {
  *os << "{" << intent_text(c.intent) << ", "
      << text::shortest_text(c.confidence, text::FloatLayout::DecimalBare) << ", \"" << c.reasoning
      << "\", " << (c.sub_intent ? "\"" + *c.sub_intent + "\"" : "none") << "}";
}

}  // namespace tarnwick::intent
