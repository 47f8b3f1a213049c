/*
 * Assembles JavaScript text from two fixed pieces with the entry's name between them, and puts the
 * bridge script after it. In the page, the text turns each call into one string, a JSON header
 * line followed by the payload, and files the call's callbacks under its number. A reply message
 * finds them again by that number and settles the call once.
 */
#include "backends/win32/webview2/transport_script.hpp"

#include <nlohmann/json.hpp>

namespace ervo::backends::win32::webview2 {
namespace {

// post(key, command, isBytes, payload, resolve, reject), as the bridge script calls its native entry.
constexpr std::string_view kScriptBefore = R"js((function () {
  'use strict';
  const entryName = )js";
// Starts with the semicolon that ends the name's statement. Bytes travel as one character each,
// 0x100 higher: 0x00 becomes U+0100 and 0xFF becomes U+01FF, so no NUL can cut the message short
// when it is read as a C string. A pending entry is deleted before it is settled, so a second
// reply with the same number finds nothing.
constexpr std::string_view kScriptAfter = R"js(;
  // Setting document.domain is made a no-op in every frame, as in an origin-keyed agent cluster (HTML Standard, "the
  // document.domain setter", step 1 for origin-keyed clusters): otherwise a subdomain's frame and the site's page
  // could both set it, become same origin-domain, and the frame could reach the top document's __ERVO__.
  if (typeof Document === 'function') {
    const domain = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
    if (domain && typeof domain.set === 'function' && domain.configurable) {
      Object.defineProperty(Document.prototype, 'domain', {
        get: domain.get, set: function domain(value) {}, enumerable: domain.enumerable, configurable: false
      });
    }
  }
  if (window !== window.top) return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function') return;
  const send = webview.postMessage.bind(webview);
  const listen = webview.addEventListener.bind(webview);
  const stringify = JSON.stringify;
  const fromCharCode = String.fromCharCode;
  const toText = String;
  const words = crypto.getRandomValues(new Uint32Array(4));
  const documentId = words[0].toString(16) + '-' + words[1].toString(16) + '-' + words[2].toString(16) + '-' +
      words[3].toString(16);
  const pending = Object.create(null);
  let lastId = 0;
  function binaryString(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 1) text += fromCharCode(0x100 + bytes[i]);
    return text;
  }
  function post(key, command, isBytes, payload, resolve, reject) {
    lastId += 1;
    pending[lastId] = { __proto__: null, resolve: resolve, reject: reject };
    const hasKey = typeof key === 'string';
    const header = stringify({
      __proto__: null,
      kind: 'ervo-call',
      document: documentId,
      id: lastId,
      hasKey: hasKey,
      key: hasKey ? key : '',
      command: toText(command),
      bytes: isBytes === true
    });
    send(header + '\n' + (isBytes === true ? binaryString(payload) : toText(payload)));
  }
  listen('message', function (event) {
    const reply = event.data;
    if (reply === null || typeof reply !== 'object' || reply.kind !== 'ervo-reply' || reply.document !== documentId) {
      return;
    }
    const id = reply.id;
    const settle = pending[id];
    if (settle === undefined) return;
    delete pending[id];
    if (reply.ok === true) settle.resolve(reply.value === undefined ? null : reply.value);
    else settle.reject(toText(reply.message));
  });
  Object.defineProperty(window, entryName, { value: post, configurable: true, enumerable: false, writable: false });
})();
)js";

}  // namespace

std::string make_transport_script(std::string_view native_entry) {
  std::string script;
  // dump() writes the quotes and escapes, so a name such as a"b cannot end the literal early. The
  // replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
  script.append(kScriptBefore)
      .append(nlohmann::json(std::string(native_entry)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .append(kScriptAfter);
  return script;
}

// One joined text fixes the order: the entry is defined by the time the bridge script's first line
// runs. The early return in a subframe leaves only the transport's function, so the bridge
// script's text still runs there, without the entry.
std::string document_created_script(std::string_view bridge_script) {
  return make_transport_script(kNativeEntry).append(bridge_script);
}

}  // namespace ervo::backends::win32::webview2
