/* Vorn signer client 1.5.7: the older callback client, still carried by the service for pages that load it.
 * New pages use client/vornsigner.js. */
(function (global) {
  "use strict";

  function XVSigner(url) {
    this.url = url || "wss://127.0.0.1:16356";
    this.socket = null;
    this.waiting = null;
  }

  XVSigner.prototype.version = "1.5.7";

  XVSigner.prototype.codes = {
    RESPONSE_SUCCESSFUL: 0,
    ERROR_NO_CLIENT: 1,
    ERROR_CANNOT_INITIALIZE_SIGNER: 2,
    ERROR_NO_TERMINAL_FOUND: 8,
    ERROR_UNDEFINED_SIGNER_EXCEPTION: 12,
    ERROR_CANNOT_LOGIN_TO_THE_SIGNER: 16,
    ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND: 23,
    ERROR_INVALID_PIN: 27,
    ERROR_INVALID_SLOT_ID: 30,
    ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES: 33,
    ERROR_PIN_LOCKED: 38,
    ERROR_PIN_EXPIRED: 39,
    ERROR_INVALID_DIGEST: 41,
    ERROR_UNDEFINED_ACTION: 43,
    ERROR_INVALID_XML_FORMAT: 51,
    ERROR_INVALID_XML_SIGNATURE_TARGET: 52,
    ERROR_INVALID_SIGNATURE_STRUCTURE: 53
  };

  function toBase64(text) {
    var bytes = new TextEncoder().encode(text), binary = "";
    for (var i = 0; i < bytes.length; ++i) binary += String.fromCharCode(bytes[i]);
    return btoa(binary);
  }

  function uuid() {
    var b = new Uint8Array(16), h = "";
    global.crypto.getRandomValues(b);
    for (var i = 0; i < 16; ++i) h += (b[i] < 16 ? "0" : "") + b[i].toString(16);
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  }

  // callback(error, replyObjects); one request at a time.
  XVSigner.prototype.send = function (action, fields, callback) {
    var self = this;
    if (self.waiting) { callback(new Error("another request is in progress")); return; }
    var request = { action: action, transactionUUID: uuid(), nonce: uuid(), usedUrl: global.location ? global.location.href : "" };
    for (var key in fields) if (Object.prototype.hasOwnProperty.call(fields, key)) request[key] = fields[key];
    self.waiting = { id: request.transactionUUID, callback: callback };
    function deliver() { self.socket.send(toBase64(JSON.stringify(request))); }
    if (self.socket && self.socket.readyState === 1) { deliver(); return; }
    self.socket = new WebSocket(self.url);
    self.socket.onopen = deliver;
    self.socket.onmessage = function (event) {
      var waiting = self.waiting, reply;
      if (!waiting) return;
      try { reply = JSON.parse(event.data); } catch (e) { self.waiting = null; waiting.callback(e); return; }
      if (reply[0].transactionUUID !== undefined && reply[0].transactionUUID !== waiting.id) return;
      self.waiting = null;
      var code = Number(reply[0].responseCode || self.codes.ERROR_NO_CLIENT);
      waiting.callback(code === 0 ? null : new Error("response code " + code), reply);
    };
    self.socket.onclose = function () {
      var waiting = self.waiting;
      self.socket = null;
      self.waiting = null;
      if (waiting) waiting.callback(new Error("the signing service is not reachable"));
    };
  };

  global.XVSigner = XVSigner;
})(this);
