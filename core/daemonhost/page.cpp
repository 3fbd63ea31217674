/*
 * Builds the debug send page as one string on each call: two constant pieces of HTML with the
 * values of the given SelfInfo between them. Address and connect code pass through HtmlEscape on
 * the way in, while the QR drawing goes in as raw markup, which works because QrSvg emits only
 * integers and fixed text. The device and candidate lists are empty at this point; the script in
 * the second piece fills them in the browser from /devices and /resolve-code.
 */
#include "daemonhost/page.h"

#include <qrencode.h>

#include <memory>

namespace drovel::daemonhost {

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input byte is looked at once, so the & of an inserted reference is not escaped again:
    // "<&" becomes "&lt;&amp;". Bytes of a multi-byte UTF-8 character are 0x80 or above, match no
    // case and pass unchanged.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string QrSvg(const std::string& text, int size_px) {
  if (text.empty()) return "";
  // Version 0 lets the library pick the smallest symbol that holds the text. The deleter frees the
  // code on every return path, and unique_ptr does not call it for null, which is what a text too
  // long for any symbol gives.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!qr) return "";
  const int w = qr->width;
  const int quiet = 4;
  // The view box counts modules, not pixels, with the four light modules that scanners need on
  // each side. A 21-module code gives 29 units, which size_px then only scales: 180 pixels make
  // about 6.2 per module.
  const int total = w + 2 * quiet;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(size_px) + "\" height=\"" +
                    std::to_string(size_px) + "\" viewBox=\"0 0 " + std::to_string(total) + " " +
                    std::to_string(total) + "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR\">"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // One byte per module, row after row; only the lowest bit says dark, the others describe the
      // module's role and must be masked off.
      if (qr->data[y * w + x] & 1) {
        // Draws a closed unit square. The module at 0,0 becomes "M4 4h1v1h-1z", shifted by the
        // quiet zone.
        svg += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
      }
    }
  }
  svg += "\"/></svg>";
  return svg;
}

namespace {

// The template "send", parsed once (a constant here): values are escaped
// when the page is rendered; the script shows everything it loads as text.
constexpr const char* kSendPageHead = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Drovel 调试发送页</title>
<style>
body{font-family:sans-serif;max-width:760px;margin:24px auto;padding:0 12px;color:#222}
fieldset{margin:16px 0;border:1px solid #ccc;border-radius:6px}
.row{margin:8px 0}.muted{color:#777;font-size:13px}
#devices li,#candidates li{margin:4px 0}
button{margin-left:6px}
</style>
</head>
<body>
<h1>Drovel 调试发送页</h1>
)HTML";

// Style and script are inline, so the page depends on 'unsafe-inline' in the policy that the "/"
// route sends. The device list is cleared only once a reply has parsed, so a failed reload keeps
// the old entries on show. A host with a colon gets brackets: fe80::1 and 53317 become
// [fe80::1]:53317, so the port stays separable.
constexpr const char* kSendPageBody = R"HTML(
<fieldset><legend>发送文件</legend>
<form id="sendForm" method="post" action="/send" enctype="multipart/form-data">
<div class="row"><label>目标地址（IP:端口）<input id="target" name="target" required placeholder="192.168.1.23:53317"></label></div>
<div class="row"><label>选择文件 <input type="file" name="files" multiple></label></div>
<div class="row"><label>选择文件夹 <input type="file" name="files" webkitdirectory directory multiple></label></div>
<div class="row"><label>文本消息（将作为 message.txt 发送）<br><textarea name="textMessage" rows="3" cols="60"></textarea></label></div>
<div class="row"><button type="submit">发送</button></div>
<p class="muted">大文件夹会分批扫描并分批发送，而不是一次性全部发送。</p>
</form>
</fieldset>

<fieldset><legend>连接码测试</legend>
<input id="code" maxlength="6" placeholder="6 位连接码"><button id="resolveBtn" type="button">解析</button>
<div id="resolveMsg" class="muted"></div>
<ul id="candidates"></ul>
</fieldset>

<fieldset><legend>已发现的设备 <button id="refreshBtn" type="button">刷新</button></legend>
<ul id="devices"></ul>
<div id="devicesMsg" class="muted"></div>
</fieldset>

<script>
(function () {
  var target = document.getElementById('target');
  function useAddr(addr) { target.value = addr; target.focus(); }
  function item(text, addr) {
    var li = document.createElement('li');
    li.textContent = text;
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = '使用此地址';
    b.addEventListener('click', function () { useAddr(addr); });
    li.appendChild(b);
    return li;
  }
  document.getElementById('resolveBtn').addEventListener('click', function () {
    var code = document.getElementById('code').value.trim();
    var msg = document.getElementById('resolveMsg');
    var list = document.getElementById('candidates');
    list.textContent = '';
    if (!code) { msg.textContent = '请输入连接码'; return; }
    msg.textContent = '解析中…';
    fetch('/resolve-code?code=' + encodeURIComponent(code)).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) { return {ok: r.ok, body: j}; });
    }).then(function (res) {
      if (!res.ok) { msg.textContent = (res.body && res.body.error) ? String(res.body.error) : '解析失败'; return; }
      var c = (res.body && res.body.candidates) || [];
      if (!c.length) { msg.textContent = '没有候选地址'; return; }
      msg.textContent = '';
      c.forEach(function (addr) { list.appendChild(item(String(addr), String(addr))); });
    }).catch(function () { msg.textContent = '解析失败'; });
  });
  function loadDevices() {
    var list = document.getElementById('devices');
    var msg = document.getElementById('devicesMsg');
    fetch('/devices').then(function (r) { return r.json(); }).then(function (d) {
      list.textContent = '';
      if (!Array.isArray(d) || !d.length) { msg.textContent = '还没有发现设备'; return; }
      msg.textContent = '';
      d.forEach(function (dev) {
        var host = String(dev.ip || '');
        if (host.indexOf(':') >= 0) host = '[' + host + ']';
        var addr = host + ':' + String(dev.port || '');
        list.appendChild(item((dev.deviceName ? String(dev.deviceName) : 'unknown') + ' (' +
                              String(dev.platform || '') + ') ' + addr, addr));
      });
    }).catch(function () { msg.textContent = '加载失败'; });
  }
  document.getElementById('refreshBtn').addEventListener('click', loadDevices);
  loadDevices();
  setInterval(loadDevices, 5000);
})();
</script>
</body>
</html>
)HTML";

}  // namespace

std::string RenderSendPage(const service::SelfInfo& self) {
  std::string page = kSendPageHead;
  page += "<p>本机地址：<code>" + HtmlEscape(self.IP) + ":" + std::to_string(self.Port) + "</code>　连接码：<code>" +
          HtmlEscape(self.ConnectCode) + "</code></p>\n";
  // The QR code takes the raw connect code, since escaping would change what a scanner reads. An
  // empty code, or one that cannot be encoded, leaves out the whole div and the page still
  // renders.
  const std::string qr = QrSvg(self.ConnectCode, 180);
  if (!qr.empty()) page += "<div id=\"qr\">" + qr + "</div>\n";
  page += kSendPageBody;
  return page;
}

}  // namespace drovel::daemonhost
