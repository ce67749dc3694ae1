/*
 * Carries an error answer's numeric code beside the message held by the base exception; two
 * subclasses fix that code, so a handler can catch one case by type or any as RpcException.
 */
#pragma once

#include "jx/core/Exception.h"

namespace jx::util {

// A JSON-RPC error answer: the service's code and message.
class RpcException : public jx::core::Exception {
  public:
    RpcException(int code, jx::core::String message) : Exception(std::move(message)), code(code) {}

    int code;
};

class RpcMethodNotFoundException : public RpcException {
  public:
    explicit RpcMethodNotFoundException(jx::core::String message)
        : RpcException(-32601, std::move(message)) {}
};

class RpcBadParamsException : public RpcException {
  public:
    explicit RpcBadParamsException(jx::core::String message) : RpcException(-32602, std::move(message)) {}
};

}  // namespace jx::util
