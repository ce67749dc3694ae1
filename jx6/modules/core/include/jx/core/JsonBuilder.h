#pragma once

#include "jx/core/Any.h"
#include "jx/core/String.h"

namespace jx::core {

// Writes an Any tree as JSON text. Compact form has no white space; pretty form breaks lines with
// CR LF followed by one tab per nesting level. Object members are written in key order. A Binary is
// written as the fixed text "<BINARY>"; a value of a type outside the JSON mapping makes build() fail.
// One builder is used by one thread at a time.
class JsonBuilder {
  public:
    JsonBuilder() = default;
    JsonBuilder(const JsonBuilder&) = delete;
    JsonBuilder& operator=(const JsonBuilder&) = delete;
    virtual ~JsonBuilder() { end(); }

    // False when already started.
    bool begin(bool pretty);
    // Clears out and writes value into it. False when not started or when a value cannot be written
    // (out then holds the text written before it).
    bool build(const Any& value, String& out);
    bool build(const Dictionary<Any>& value, String& out);
    bool build(const Array<Any>& value, String& out);
    void end();

  private:
    bool writeValue(const Any& value, String& out);
    bool writeObject(const Dictionary<Any>& value, String& out);
    bool writeArray(const Array<Any>& value, String& out);
    void writeString(const String& text, String& out) const;
    void lineBreak(String& out) const;

    int m_depth = 0;
    bool m_pretty = false;
    bool m_started = false;
};

}  // namespace jx::core
