"""Real terminal parsers as judges of a text: libvterm (Debian's vterm-dump), pyte (Debian's
python3-pyte, run by the system's python3) and xterm.js (the npm package @xterm/headless, run
with node). Each is fed the text followed by a sentinel; a text passes when the parser
dispatches nothing but printing, CR, LF, TAB and BS, and prints the sentinel whole (a parser
left inside a sequence would swallow it).

Modes: "utf8" feeds the bytes as UTF-8, where every parser decodes them; "8bit" feeds each
byte as one character, as a terminal reading 8-bit C1 controls does (pyte and xterm.js; the
vterm-dump command has no such switch). A text holding bytes 0x80-0x9F is not judged in
8-bit mode: inside valid UTF-8 they are the residual case that strict cleaning leaves.

check(texts) gives, per text, a list of (parser, mode, problem); unavailable() tells which
parsers cannot be had and why.
"""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

SENTINEL = b"=END-OF-TEXT="
SYSTEM_PYTHON = "/usr/bin/python3"
_ALLOWED_VTERM = {b"{CR}", b"{LF}", b"{HT}", b"{BS}"}


def _oracle_dir():
    build = os.environ.get("PELMORIX_BUILD_DIR")
    source = Path(os.environ.get("PELMORIX_SOURCE_DIR") or Path(__file__).resolve().parents[2])
    for root in ([Path(build)] if build else []) + [source / "build-test"]:
        folder = root / "oracles"
        if (folder / "node_modules" / "@xterm" / "headless").is_dir():
            return folder
    return None


def unavailable():
    """{parser: reason} for every parser that cannot be run here."""
    missing = {}
    if shutil.which("vterm-dump") is None:
        missing["libvterm"] = "vterm-dump is not installed (Debian package libvterm-bin)"
    if not os.path.exists(SYSTEM_PYTHON) or subprocess.run(
            [SYSTEM_PYTHON, "-c", "import pyte"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode != 0:
        missing["pyte"] = "pyte is not importable by %s (Debian package python3-pyte)" % SYSTEM_PYTHON
    if shutil.which("node") is None:
        missing["xterm.js"] = "node is not installed"
    elif _oracle_dir() is None:
        missing["xterm.js"] = ("@xterm/headless is not installed under the build tree's oracles/ "
                               "(scripts/deps.sh --oracles DIR)")
    return missing


def _has_c1_bytes(text):
    return any(0x80 <= b <= 0x9F for b in text)


# --- libvterm --------------------------------------------------------------------------

_VTERM_TOKEN = re.compile(rb"\{[A-Z][^{}]*\}")


def _vterm(text):
    # Braces of the text itself are printed as they are; they are turned into parentheses
    # first, so that every brace in the dump is the parser's.
    fed = text.replace(b"{", b"(").replace(b"}", b")") + SENTINEL
    out = subprocess.run(["vterm-dump", "-"], input=fed, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60).stdout
    # The dump breaks its lines behind each {LF}; a LF of the text shows as {LF}.
    out = out.replace(b"\n", b"")
    problems = []
    for m in _VTERM_TOKEN.finditer(out):
        if m.group(0) not in _ALLOWED_VTERM:
            problems.append("dispatched %r" % m.group(0).decode("latin-1"))
    if not out.endswith(SENTINEL):
        problems.append("left inside a sequence: the dump ends %r" % out[-40:])
    return problems


# --- pyte --------------------------------------------------------------------------------

_PYTE_SCRIPT = r"""
import json, sys
import pyte
ALLOWED = {"draw", "carriage_return", "linefeed", "tab", "backspace"}
class Recorder:
    def __init__(self):
        self.calls = []
        self.drawn = []
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        def call(*args, **kw):
            if name == "draw":
                self.drawn.append(args[0])
            self.calls.append(name)
        return call
results = []
for item in json.load(sys.stdin):
    data = bytes.fromhex(item["hex"])
    r = Recorder()
    stream = pyte.Stream(r)
    text = data.decode("utf-8", "replace") if item["mode"] == "utf8" else data.decode("latin-1")
    stream.feed(text)
    problems = ["dispatched %s" % c for c in r.calls if c not in ALLOWED]
    if not "".join(r.drawn).endswith(item["sentinel"]):
        problems.append("left inside a sequence: drawn ends %r" % "".join(r.drawn)[-40:])
    results.append(problems)
json.dump(results, sys.stdout)
"""


# --- xterm.js ----------------------------------------------------------------------------

_XTERM_SCRIPT = r"""
const { Terminal } = require(process.argv[1]);
const items = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const ALLOWED_EXECUTE = new Set([0x0d, 0x0a, 0x09, 0x08]);
const results = [];
function judge(i) {
  if (i === items.length) { process.stdout.write(JSON.stringify(results)); return; }
  const item = items[i];
  const term = new Terminal({ allowProposedApi: true, cols: 200, rows: 50, scrollback: 1000 });
  const p = term._core._inputHandler._parser;
  const problems = [];
  const seen = (what) => problems.push('dispatched ' + what);
  // Every dispatch goes through these tables and fallbacks: they are wrapped to record it.
  const wrapTable = (table, what) => new Proxy(table, {
    get(target, key) {
      if (typeof key === 'string' && /^\d+$/.test(key)) seen(what + ' ' + key);
      return target[key];
    },
  });
  for (const code of Object.keys(p._executeHandlers)) {
    const original = p._executeHandlers[code];
    p._executeHandlers[code] = (...a) => {
      if (!ALLOWED_EXECUTE.has(Number(code))) seen('execute 0x' + Number(code).toString(16));
      return original(...a);
    };
  }
  // A control with no handler is ignored: NUL, CAN and SUB, which strict cleaning keeps, may
  // come here; any other does not pass.
  p.setExecuteHandlerFallback((code) => {
    if (code !== 0x00 && code !== 0x18 && code !== 0x1a) seen('execute 0x' + code.toString(16));
  });
  p._csiHandlers = wrapTable(p._csiHandlers, 'CSI');
  p._escHandlers = wrapTable(p._escHandlers, 'ESC');
  p.setCsiHandlerFallback((ident) => seen('CSI ' + ident));
  p.setEscHandlerFallback((ident) => seen('ESC ' + ident));
  const osc = p._oscParser, dcs = p._dcsParser;
  const oscStart = osc.start.bind(osc);
  osc.start = () => { seen('OSC'); return oscStart(); };
  const dcsHook = dcs.hook.bind(dcs);
  dcs.hook = (ident, params) => { seen('DCS ' + ident); return dcsHook(ident, params); };
  term.onData((d) => seen('a reply ' + JSON.stringify(d)));
  term.onBell(() => seen('BEL'));
  term.onTitleChange(() => seen('a title'));
  const data = Buffer.from(item.hex, 'hex');
  const input = item.mode === 'utf8' ? new Uint8Array(data) : data.toString('latin1');
  term.write(input, () => {
    if (p.currentState !== 0) problems.push('left inside a sequence (state ' + p.currentState + ')');
    const buffer = term.buffer.active;
    let shown = '';
    for (let y = 0; y < buffer.length; ++y) shown += buffer.getLine(y).translateToString(true);
    if (!shown.includes(item.sentinel)) problems.push('the sentinel is not shown whole');
    results.push(problems);
    term.dispose();
    judge(i + 1);
  });
}
judge(0);
"""


def _batch(command, items):
    out = subprocess.run(command, input=json.dumps(items).encode(), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=300)
    if out.returncode != 0:
        raise AssertionError("%s failed: %s" % (command[0], out.stderr.decode(errors="replace")))
    return json.loads(out.stdout)


def check(texts, residual=False):
    """For each of `texts` (bytes), the list of (parser, mode, problem) found; parsers that
    cannot be had (see unavailable()) are passed over. With `residual`, texts holding bytes
    0x80-0x9F are judged in 8-bit mode too."""
    missing = unavailable()
    found = [[] for _ in texts]
    items = []
    for i, text in enumerate(texts):
        for mode in ("utf8", "8bit"):
            if mode == "8bit" and _has_c1_bytes(text) and not residual:
                continue
            items.append((i, mode, {"hex": (text + SENTINEL).hex(), "mode": mode,
                                    "sentinel": SENTINEL.decode()}))
    if "libvterm" not in missing:
        for i, text in enumerate(texts):
            found[i] += [("libvterm", "utf8", p) for p in _vterm(text)]
    if "pyte" not in missing:
        results = _batch([SYSTEM_PYTHON, "-c", _PYTE_SCRIPT], [it[2] for it in items])
        for (i, mode, _), problems in zip(items, results):
            found[i] += [("pyte", mode, p) for p in problems]
    if "xterm.js" not in missing:
        module = str(_oracle_dir() / "node_modules" / "@xterm" / "headless")
        results = _batch(["node", "-e", _XTERM_SCRIPT, module], [it[2] for it in items])
        for (i, mode, _), problems in zip(items, results):
            found[i] += [("xterm.js", mode, p) for p in problems]
    return found
