#include "bridge/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace ervo::framework::bridge {
namespace {

// The page-facing interface:
//   window.__ERVO__.mode              "brownfield": the page talks to the shell directly, with no isolating frame.
//   window.__ERVO__.invoke(cmd, args) a Promise; resolves with null on success and rejects with the bare message
//                                     string on failure. `args` is a JSON value (undefined counts as {}), or raw
//                                     bytes as an ArrayBuffer or an ArrayBuffer view (Uint8Array, ...).
// Everything the script relies on at call time is taken before any page script runs, so a page cannot intercept
// the key by replacing globals later. The transport's native entry is removed from the global object at once.
constexpr std::string_view kScriptBefore = R"js((function () {
  'use strict';
  const invokeKey = )js";
constexpr std::string_view kScriptMiddle = R"js(;
  const entryName = )js";
constexpr std::string_view kScriptAfter = R"js(;
  const post = window[entryName];
  try { delete window[entryName]; } catch (e) {}
  if (typeof post !== 'function' || window.__ERVO__ !== undefined) return;
  const ArrayBufferType = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const Uint8ArrayType = Uint8Array;
  const PromiseType = Promise;
  const toJson = JSON.stringify;
  const toText = String;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const apply = Reflect.apply;
  const toWellFormed = String.prototype.toWellFormed;
  const charCodeAt = String.prototype.charCodeAt;
  const slice = String.prototype.slice;
  // The name as browsers convert text to UTF-8: each lone surrogate becomes U+FFFD. The transport's own conversion
  // would otherwise cut the name at the first one.
  function wellFormed(text) {
    if (typeof toWellFormed === 'function') return apply(toWellFormed, text, []);
    let out = '';
    for (let i = 0; i < text.length; i++) {
      const unit = apply(charCodeAt, text, [i]);
      const next = i + 1 < text.length ? apply(charCodeAt, text, [i + 1]) : 0;
      if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        out += apply(slice, text, [i, i + 2]);
        i++;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += '\uFFFD';
      } else {
        out += apply(slice, text, [i, i + 1]);
      }
    }
    return out;
  }
  function bytesOf(args) {
    if (args instanceof ArrayBufferType) return new Uint8ArrayType(args);
    if (isView(args)) return new Uint8ArrayType(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }
  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      const bytes = bytesOf(args);
      const payload = bytes !== null ? bytes : toJson(args === undefined ? {} : args);
      post(invokeKey, wellFormed(toText(cmd)), bytes !== null, payload, resolve, reject);
    });
  }
  define(window, '__ERVO__', {
    value: freeze({ mode: 'brownfield', invoke: invoke }),
    enumerable: false, configurable: false, writable: false
  });
})();
)js";

std::string json_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string make_bridge_script(std::string_view invoke_key, std::string_view native_entry) {
  std::string script;
  script.append(kScriptBefore)
      .append(json_string_literal(invoke_key))
      .append(kScriptMiddle)
      .append(json_string_literal(native_entry))
      .append(kScriptAfter);
  return script;
}

}  // namespace ervo::framework::bridge
