// The coding-agent hosts against a real quarrow, configured the way the
// documentation (docs/how-to/connect-your-agent.md) tells their users to:
//
//   node hosts_test.mjs path/to/quarrow HOST HOST_DIR
//
// HOST is one of the keys of HOSTS below; HOST_DIR holds the host's npm package
// at the version pinned in hosts/HOST/package-lock.json (run.sh installs it
// there, in the build folder). The commands and configuration files come out of
// docs/how-to/connect-your-agent.md, from the fenced blocks that follow a marker line
//
//   <!-- host-test HOST CASE [file PATH | screen] -->
//
// All blocks of one CASE run in page order, in a new throwaway HOME and
// working folder: a `file` block is written to PATH (~/ is that HOME); a
// `screen` block is a command started in a pseudo-terminal and driven with the
// keys HOSTS gives for that host (for hosts that show their servers' state only
// on their interactive screen); any other `sh` block runs in bash with the
// host's bin folder first on PATH, and what one block exports the next one
// sees. The lines of a `sh` block that start with "# " are what its commands
// must print, and the lines of a `text` block what the whole case must print;
// "…" in such a line stands for any text. The page's URL and header value
// are replaced with the test server's. The case `wrong-password` runs the
// blocks of `connect` with a wrong password before its own, and checks only its
// own. Each host then gets the checks the page cannot show as output (which
// tools it took). Host processes run in process groups of their own, each
// killed when its block ends or runs too long, and so is any process that left
// its group, found by the throwaway HOME in its environment.
// Ends with "clients: N passed, M failed".

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Report, Server, basicAuth, freePort, makeFixture, runMain, sleep } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [binaryArg, hostName, hostDirArg] = process.argv.slice(2);
const PAGE = path.join(here, '..', '..', 'docs', 'how-to', 'connect-your-agent.md');

// What the page's examples use, and what the test server uses instead.
const PAGE_URL = 'http://127.0.0.1:8787/mcp';
const PAGE_AUTH = basicAuth('demo', 'demo-secret');
const USER = 'agent';
// 22 bytes as user:password, like demo:demo-secret: the same base64 padding.
const PASSWORD = 'host pass:wörd!';
const BLOCK_MS = 120000;

const FIXTURE_SQL = `
CREATE TABLE parts (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
INSERT INTO parts (id, name) VALUES (1, 'bolt'), (2, 'nut');
`;

const ALL_TOOLS = [
  'db_delete', 'db_describe_table', 'db_insert', 'db_list_schemas', 'db_list_tables',
  'db_refresh_schema', 'db_select', 'db_transaction', 'db_update',
];

// ---------------------------------------------------------------------------
// The page's blocks

const MARKER = /^\s*<!-- host-test (\S+) (\S+)(?: file (\S+)| (screen))? -->\s*$/;
const FENCE = /^(\s*)```(\S*)\s*$/;

// [{ host, case, file, lang, text }] in page order; a block with several
// marker lines above it belongs to each of them.
function pageBlocks(markdown) {
  const lines = markdown.split('\n');
  const blocks = [];
  let markers = [];
  for (let i = 0; i < lines.length; i++) {
    const marker = lines[i].match(MARKER);
    if (marker) {
      markers.push({ host: marker[1], case: marker[2], file: marker[3], screen: Boolean(marker[4]) });
      continue;
    }
    const fence = lines[i].match(FENCE);
    if (fence && markers.length) {
      const indent = fence[1].length;
      const body = [];
      for (i++; i < lines.length && !/^\s*```\s*$/.test(lines[i]); i++) body.push(lines[i].slice(indent));
      for (const m of markers) blocks.push({ ...m, lang: fence[2], text: body.join('\n') + '\n' });
      markers = [];
      continue;
    }
    if (markers.length && lines[i].trim() !== '') {
      throw new Error(`${path.basename(PAGE)} line ${i + 1}: a host-test marker must stand right above a fenced block`);
    }
  }
  return blocks;
}

// Terminal colours and cursor movements out, runs of white space made one space.
function plain(text) {
  return text
    .replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)/g, '')
    .replace(/\x1b\[[0-9;?<>=]*[ -\/]*[@-~]/g, '')
    .replace(/\x1b[@-Z\\-_]/g, '')
    .replace(/\s+/g, ' ');
}

// Whether `output` shows `expected`: its pieces between "…", in order.
function shows(output, expected) {
  const text = plain(output);
  let at = 0;
  for (const piece of plain(expected).split('…').map((p) => p.trim()).filter(Boolean)) {
    const found = text.indexOf(piece, at);
    if (found < 0) return false;
    at = found + piece.length;
  }
  return true;
}

// The "# " lines of a shell block, or every line of a text block.
function expectedLines(block) {
  const lines = block.text.split('\n');
  if (block.lang === 'sh') return lines.filter((l) => l.startsWith('# ')).map((l) => l.slice(2));
  return lines.filter((l) => l.trim() !== '');
}

// ---------------------------------------------------------------------------
// Running host commands

// Process groups still running, and the throwaway HOMEs whose processes are
// to be found: all killed on the way out whatever happens.
const groups = new Set();
const homes = new Set();

function killGroup(pid) {
  try { process.kill(-pid, 'SIGKILL'); } catch { /* already gone */ }
}

function killAll() {
  for (const pid of groups) killGroup(pid);
  for (const home of homes) killStrays(home);
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    killAll();
    process.exit(1);
  });
}
process.on('exit', killAll);

// Runs `script` in bash in its own process group; resolves to the output
// (standard output and error interleaved) and the exit status, or as soon as
// `until(output)` holds. Whatever the script left running is killed with the
// group.
function runScript(script, { cwd, env, ms = BLOCK_MS, until = () => false }) {
  return new Promise((resolve, reject) => {
    const proc = spawn('bash', ['-c', script], { cwd, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    groups.add(proc.pid);
    let output = '';
    const seen = (d) => {
      output += d;
      if (until(output)) {
        clearTimeout(timer);
        killGroup(proc.pid);
        groups.delete(proc.pid);
        resolve({ code: null, signal: null, output });
      }
    };
    proc.stdout.on('data', seen);
    proc.stderr.on('data', seen);
    const timer = setTimeout(() => {
      killGroup(proc.pid);
      reject(new Error(`still running after ${ms} ms, killed:\n${script}\n--- output ---\n${output}`));
    }, ms);
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    proc.on('close', (code, signal) => {
      clearTimeout(timer);
      killGroup(proc.pid);
      groups.delete(proc.pid);
      resolve({ code, signal, output });
    });
  });
}

// Starts `command` in a 160×50 pseudo-terminal (util-linux `script`) in its
// own process group and plays `steps`: each waits (at most `ms`) until the
// screen, since the keys before it, shows `wait`, then types `keys` (a final
// "\r" a second later, as Enter). Resolves to all the screen showed, a line
// for each wait that ran out included; the group is killed at the end.
async function runScreen(command, steps, { cwd, env }) {
  const proc = spawn('script', ['-qfec', `stty cols 160 rows 50; exec ${command}`, '/dev/null'],
    { cwd, env: { ...env, TERM: 'xterm-256color' }, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
  groups.add(proc.pid);
  let output = '';
  let exited = false;
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  proc.stdin.on('error', () => { /* it went away; the waits run out */ });
  proc.on('close', () => { exited = true; });
  let mark = 0;
  try {
    for (const { wait, keys = '', ms = 30000 } of steps) {
      const deadline = Date.now() + ms;
      const seen = () => {
        const text = plain(output.slice(mark));
        return typeof wait === 'string' ? text.includes(wait) : wait.test(text);
      };
      while (!seen() && !exited && Date.now() < deadline) await sleep(250);
      if (!seen()) output += `\n[no ${wait} on the screen after ${ms} ms${exited ? ', the program ended' : ''}]\n`;
      mark = output.length;
      const typed = keys.replace(/\r$/, '');
      if (typed) proc.stdin.write(typed);
      if (keys.endsWith('\r')) {
        await sleep(1000);
        proc.stdin.write('\r');
      }
    }
  } finally {
    killGroup(proc.pid);
    groups.delete(proc.pid);
  }
  return output;
}

// Kills every process whose environment has HOME=`home`; returns how many.
function killStrays(home) {
  const mark = Buffer.from(`\0HOME=${home}\0`);
  let killed = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let environ, stat;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`);
      stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch { continue; }
    if (!Buffer.concat([Buffer.from([0]), environ]).includes(mark)) continue;
    if (/^\S+ \(.*\) Z/.test(stat)) continue;  // killed already, not yet reaped
    try {
      process.kill(Number(pid), 'SIGKILL');
      killed += 1;
      console.log(`     (killed ${pid}, ${fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim()}: still running after its block)`);
    } catch { /* gone meanwhile */ }
  }
  return killed;
}

// A throwaway HOME and working folder for one case, inside the host's folder
// (not under /tmp: Codex refuses to set up its helpers there).
class Sandbox {
  constructor(hostDir) {
    this.root = fs.mkdtempSync(path.join(hostDir, 'run-'));
    this.home = path.join(this.root, 'home');
    this.work = path.join(this.root, 'work');
    fs.mkdirSync(this.home);
    fs.mkdirSync(this.work);
    homes.add(this.home);
    // A clean environment: no model key or host setting of the caller's leaks in.
    this.env = {
      PATH: [path.join(hostDir, 'node_modules', '.bin'), path.dirname(process.execPath), '/usr/local/bin', '/usr/bin', '/bin'].join(':'),
      HOME: this.home,
      LANG: 'C.UTF-8',
    };
  }

  write(file, text) {
    const target = file.startsWith('~/') ? path.join(this.home, file.slice(2)) : path.join(this.work, file);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, text);
  }

  // Runs `script`; what it exports is kept for the next script of this case.
  async run(script, options = {}) {
    const state = path.join(this.root, 'exports.sh');
    const wrapped = `[ -f '${state}' ] && . '${state}'\n${script}\nexport -p > '${state}'\n`;
    try {
      return await runScript(wrapped, { ...options, cwd: this.work, env: { ...this.env, ...(options.env || {}) } });
    } finally {
      await sleep(500);
      killStrays(this.home);
    }
  }

  async screen(command, steps) {
    try {
      return await runScreen(command, steps, { cwd: this.work, env: this.env });
    } finally {
      await sleep(500);
      killStrays(this.home);
    }
  }

  // Kills what the host started that left its process group (Copilot CLI's
  // leaves it), found by the HOME it inherited, then removes the folders.
  async remove() {
    for (let round = 0; round < 20 && killStrays(this.home); round++) await sleep(250);
    homes.delete(this.home);
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// What the page cannot show as output: the tools each host took.

// The stream-json "init" message in `output`, if it is there.
function initMessage(output) {
  return output.split('\n').map((l) => { try { return JSON.parse(l); } catch { return null; } })
    .find((m) => m && m.type === 'system' && m.subtype === 'init');
}

// The tools of quarrow that a host lists in its stream-json "init" message.
function initTools(output) {
  const init = initMessage(output);
  assert.ok(init, `no init message in:\n${output.slice(-3000)}`);
  assert.deepEqual(init.mcp_servers.filter((s) => s.name === 'quarrow').map((s) => s.status), ['connected']);
  return init.tools.filter((t) => t.startsWith('mcp__quarrow__')).map((t) => t.slice('mcp__quarrow__'.length)).sort();
}

const HOSTS = {
  'claude-code': {
    // Print mode writes its session's tool list first, then fails for want
    // of a sign-in: enough to see what it took from quarrow.
    async tools(box) {
      const r = await box.run('claude -p "list the tables" --output-format stream-json --verbose', { until: initMessage });
      assert.deepEqual(initTools(r.output), ALL_TOOLS.filter((t) => t !== 'db_insert'));
    },
  },
  'gemini-cli': {},
  'qwen-code': {
    // Print mode with a placeholder OpenAI-style endpoint on a loopback port
    // nothing listens on: the init message comes before the model call fails.
    async tools(box, ctx) {
      const r = await box.run('qwen -p "list the tables" --auth-type openai --output-format stream-json', {
        env: { OPENAI_API_KEY: 'none', OPENAI_BASE_URL: `http://127.0.0.1:${ctx.deadPort}/v1` },
        until: initMessage,
      });
      assert.deepEqual(initTools(r.output), ALL_TOOLS);
    },
  },
  codex: {
    // The answer to mcpServerStatus/list is in the connect case's own output.
    async tools(box, ctx) {
      const reply = ctx.connectOutput.split('\n').map((l) => { try { return JSON.parse(l); } catch { return null; } })
        .find((m) => m && m.id === 1 && m.result);
      assert.ok(reply, `no mcpServerStatus/list reply in:\n${ctx.connectOutput.slice(-3000)}`);
      const [server] = reply.result.data;
      assert.equal(server.name, 'quarrow');
      assert.equal(server.toolsError, null);
      assert.deepEqual(server.serverInfo && server.serverInfo.name, 'quarrow');
      assert.deepEqual(Object.keys(server.tools).sort(), ALL_TOOLS);
    },
  },
  opencode: {},
  copilot: {
    // Trust the folder, wait until the servers are loaded (keys typed earlier
    // are lost), then list them and show quarrow's tools.
    screen: [
      { wait: 'Do you trust the files in this folder?', keys: '\r', ms: 60000 },
      { wait: /MCP Servers reloaded|MCP server 'quarrow'/, keys: '/mcp list', ms: 60000 },
      { wait: 'List attached MCP servers', keys: '\r' },
      { wait: 'MCP Servers:', keys: '/mcp show quarrow\r' },
      { wait: 'db_update:', ms: 20000 },
    ],
    async tools(box, ctx) {
      const shown = plain(ctx.connectOutput.slice(ctx.connectOutput.lastIndexOf('/mcp show quarrow')));
      assert.deepEqual([...new Set(shown.match(/\bdb_[a-z_]+(?=:)/g))].sort(), ALL_TOOLS, shown.slice(-3000));
    },
  },
  continue: {
    // /mcp lists the servers; Enter on quarrow shows its state, once it has
    // connected or given up (on a 401 it first retries through mcp-remote).
    screen: [
      { wait: 'Ask anything', keys: '/mcp', ms: 60000 },
      { wait: 'Manage MCP server connections', keys: '\r' },
      { wait: /quarrow \(🔧\d+\)/, keys: '\r', ms: 45000 },
      { wait: /Status: (connected|error)/ },
    ],
  },
};

// ---------------------------------------------------------------------------

// Runs the blocks of one case and returns all they printed, after `before`.
// With `check`, the "# " lines of each shell block must be in that block's
// output, and the lines of the text blocks in all of it.
async function runCase(box, host, blocks, substitute, check, before = '') {
  let all = before;
  for (const block of blocks) {
    const text = substitute(block.text);
    if (block.file) {
      box.write(block.file, text);
      continue;
    }
    if (block.lang !== 'sh') continue;
    let output;
    if (block.screen) {
      assert.ok(host.screen, 'a screen block for a host with no keys to drive it');
      output = await box.screen(text.trim(), host.screen);
    } else {
      const r = await box.run(text);
      output = `${r.output}--- exit status ${r.code}\n`;
    }
    all += output;
    if (!check) continue;
    for (const line of expectedLines({ ...block, text })) {
      assert.ok(shows(output, line), `expected "${line}" from:\n${text}--- output ---\n${output.slice(-4000)}`);
    }
  }
  if (check) {
    for (const line of blocks.filter((b) => b.lang === 'text').flatMap(expectedLines).map(substitute)) {
      assert.ok(shows(all, line), `expected "${line}"; the host printed:\n${all.slice(-4000)}`);
    }
  }
  return all;
}

async function main() {
  const report = new Report();
  const host = HOSTS[hostName];
  if (!host || !hostDirArg) {
    report.record('arguments', new Error(`usage: hosts_test.mjs QUARROW HOST HOST_DIR, HOST one of ${Object.keys(HOSTS).join(', ')}`));
    report.finish();
  }
  const binary = path.resolve(binaryArg);
  const hostDir = path.resolve(hostDirArg);

  const blocks = pageBlocks(fs.readFileSync(PAGE, 'utf8')).filter((b) => b.host === hostName);
  const cases = [...new Set(blocks.map((b) => b.case))];
  const { dir, dbPath } = makeFixture(FIXTURE_SQL);
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/mcp`;
  const withAuth = (auth) => (text) => text
    .replaceAll(PAGE_URL, url)
    .replaceAll('127.0.0.1:8787', `127.0.0.1:${port}`)
    .replaceAll(PAGE_AUTH.slice('Basic '.length), auth.slice('Basic '.length));
  const server = new Server({ binary, dir, port, dbPath, user: USER, password: PASSWORD });
  // Each case with its time: the hosts are slow to start, and CI has a budget.
  const timed = async (name, fn) => {
    const t0 = Date.now();
    await report.run(name, fn);
    console.log(`     (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  };
  const boxes = [];
  const sandbox = () => { const b = new Sandbox(hostDir); boxes.push(b); return b; };
  try {
    await server.ready();
    const ctx = { deadPort: await freePort(), connectOutput: '' };
    await report.run(`${hostName}: the page has its connect and wrong-password blocks`, async () => {
      assert.ok(cases.includes('connect'), `no "<!-- host-test ${hostName} connect -->" block`);
      assert.ok(cases.includes('wrong-password'), `no "<!-- host-test ${hostName} wrong-password -->" block`);
    });

    for (const name of cases.filter((c) => c !== 'wrong-password')) {
      await timed(`${hostName} ${name}: the page's commands print what it says`, async () => {
        const box = sandbox();
        if (name === 'connect') ctx.connectBox = box;
        const out = await runCase(box, host, blocks.filter((b) => b.case === name), withAuth(basicAuth(USER, PASSWORD)), true);
        if (name === 'connect') ctx.connectOutput = out;
      });
    }

    if (host.tools && ctx.connectBox) {
      await timed(`${hostName}: the tools it took from quarrow`, () => host.tools(ctx.connectBox, ctx));
    }

    await timed(`${hostName} wrong-password: what the page says it reports`, async () => {
      const wrong = withAuth(basicAuth(USER, PASSWORD + 'x'));
      const box = sandbox();
      const before = await runCase(box, host, blocks.filter((b) => b.case === 'connect'), wrong, false);
      await runCase(box, host, blocks.filter((b) => b.case === 'wrong-password'), wrong, true, before);
    });
  } catch (e) {
    report.record('server start-up', e);
  } finally {
    killAll();
    await report.run('SIGINT shuts quarrow down with status 0', async () => {
      const { code, signal } = await server.stop();
      assert.equal(signal, null, `killed by ${signal}`);
      assert.equal(code, 0, `exit status ${code}\nstderr:\n${server.stderr}`);
    });
    for (const b of boxes) await b.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (report.failed || process.env.QUARROW_TEST_LOG_LEVEL) console.log(server.dump());
  report.finish();
}

runMain(main);
