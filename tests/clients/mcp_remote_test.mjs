// Interoperability test: mcp-remote, the bridge through which stdio-only
// desktop hosts reach an HTTP MCP server, run the way such a host runs it:
// a child process given the URL and an Authorization header on its command
// line, spoken to in newline-delimited JSON-RPC on its stdin and stdout.
//
//   node mcp_remote_test.mjs [path/to/quarrow]     (or QUARROW_BINARY=...)
//
// Starts quarrow on a SQLite fixture, then checks initialize, tools/list and
// tool calls end to end through the bridge, the header given through an
// environment variable (the form for hosts that split arguments at spaces), and
// what a wrong password looks like from the host's side. mcp-remote keeps its
// state in a temporary folder (MCP_REMOTE_CONFIG_DIR and HOME), removed at the
// end. Ends with "clients: N passed, M failed".

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Report, Server, basicAuth, freePort, makeFixture, quarrowBinary, runMain, sleep } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = quarrowBinary();
const USER = 'desktop-host';
const PASSWORD = 'bridge pass:wörd';
const REPLY_MS = 20000;
const EXIT_MS = 15000;

const bridgePackage = path.join(here, 'node_modules', 'mcp-remote');
const bridgeScript = path.join(bridgePackage,
  JSON.parse(fs.readFileSync(path.join(bridgePackage, 'package.json'), 'utf8')).bin['mcp-remote']);

const FIXTURE_SQL = `
CREATE TABLE parts (
  id    INTEGER PRIMARY KEY,
  name  TEXT NOT NULL UNIQUE,
  grams REAL,
  traits JSON
);
INSERT INTO parts (id, name, grams, traits) VALUES
  (1, 'bolt',   12.5, '{"thread":"M6"}'),
  (2, 'washer', 1.25, NULL),
  (3, 'nut',    4,    '{"thread":"M6"}');
`;

const EXPECTED_TOOLS = [
  'db_list_schemas', 'db_list_tables', 'db_describe_table', 'db_refresh_schema',
  'db_select', 'db_insert', 'db_update', 'db_delete', 'db_transaction',
];

const INITIALIZE = {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'quarrow-stdio-host', version: '1.0.0' },
};

// ---------------------------------------------------------------------------
// mcp-remote as a child process, the way a host starts it.

class Bridge {
  constructor({ url, args, env = {}, home }) {
    this.stderr = '';
    this.messages = [];
    this.notStdout = [];
    this.wake = () => {};
    this.proc = spawn(process.execPath, [bridgeScript, url, ...args], {
      cwd: home,
      env: { PATH: process.env.PATH, HOME: home, MCP_REMOTE_CONFIG_DIR: path.join(home, 'mcp-auth'), ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => { this.exit = { code, signal }; this.wake(); resolve(this.exit); });
    });
    this.proc.on('error', (e) => { this.stderr += `spawn failed: ${e.message}\n`; });
    this.proc.stdin.on('error', () => { /* the bridge went away; reported by the waits */ });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    // Standard output carries JSON-RPC messages only, one per line.
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      if (!line.trim()) return;
      try { this.messages.push(JSON.parse(line)); } catch { this.notStdout.push(line); }
      this.wake();
    });
  }

  send(message) { this.proc.stdin.write(JSON.stringify(message) + '\n'); }

  tail() { return this.stderr.split('\n').slice(-25).join('\n'); }

  // The reply to request `id`, waiting at most `ms`.
  async reply(id, ms = REPLY_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.messages.find((m) => m.id === id && ('result' in m || 'error' in m));
      if (found) return found;
      if (this.exit) throw new Error(`mcp-remote exited (${JSON.stringify(this.exit)}) before answering ${id}:\n${this.tail()}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no reply to ${id} within ${ms} ms; mcp-remote said:\n${this.tail()}`);
      await new Promise((resolve) => { this.wake = resolve; setTimeout(resolve, Math.min(left, 200)); });
    }
  }

  async request(id, method, params) {
    this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
    return this.reply(id);
  }

  async result(id, method, params) {
    const r = await this.request(id, method, params);
    assert.ok('result' in r, `${method} failed: ${JSON.stringify(r)}`);
    return r.result;
  }

  // Waits for the process to end by itself; kills it after `ms`.
  async ended(ms = EXIT_MS) {
    const r = await Promise.race([this.exited, sleep(ms).then(() => null)]);
    if (r) return r;
    this.proc.kill('SIGTERM');
    await Promise.race([this.exited, sleep(2000)]);
    if (!this.exit) this.proc.kill('SIGKILL');
    throw new Error(`mcp-remote was still running ${ms} ms later; killed it:\n${this.tail()}`);
  }

  // What a host does on shutdown: close stdin, expect a clean exit.
  async close() {
    this.proc.stdin.end();
    return this.ended();
  }

  kill() { if (!this.exit) this.proc.kill('SIGKILL'); }
}

// The structured content of a tool result, after checking that its text is
// the same value.
function content(result, isError) {
  assert.equal(result.isError, isError, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

async function initialize(bridge) {
  const r = await bridge.result(1, 'initialize', INITIALIZE);
  bridge.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  return r;
}

// ---------------------------------------------------------------------------

function sessionCases(ctx) {
  let id = 10;
  const call = async (name, args, isError = false) =>
    content(await ctx.bridge.result(++id, 'tools/call', { name, arguments: args }), isError);

  return [
    ['initialize through the bridge reaches quarrow', async () => {
      const r = await initialize(ctx.bridge);
      assert.deepEqual(r.serverInfo, { name: 'quarrow', version: '0.1.0' });
      assert.equal(r.protocolVersion, INITIALIZE.protocolVersion);
      assert.deepEqual(r.capabilities, { tools: { listChanged: false } });
    }],

    ['tools/list: the nine tools, schemas passed through unchanged', async () => {
      const { tools } = await ctx.bridge.result(2, 'tools/list', {});
      assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
      const insert = tools.find((t) => t.name === 'db_insert');
      // The top-level oneOf some model APIs refuse reaches the host as it is.
      assert.deepEqual(insert.inputSchema.oneOf, [{ required: ['values'] }, { required: ['rows'] }]);
      const transaction = tools.find((t) => t.name === 'db_transaction');
      assert.equal(transaction.inputSchema.oneOf, undefined);
    }],

    ['tools/call: reads, a write and a refused call end to end', async () => {
      assert.deepEqual(await call('db_list_schemas', {}), { schemas: ['main'] });
      assert.deepEqual(await call('db_select', {
        schema: 'main', table: 'parts', filters: { traits: { is_null: false } }, order_by: [{ column: 'grams', direction: 'desc' }],
      }), {
        count: 2,
        rows: [
          { grams: 12.5, id: 1, name: 'bolt', traits: { thread: 'M6' } },
          { grams: 4, id: 3, name: 'nut', traits: { thread: 'M6' } },
        ],
      });
      assert.deepEqual(await call('db_insert', { schema: 'main', table: 'parts', values: { name: 'rivet ø4', grams: 0.5 } }), {
        rows: [{ grams: 0.5, id: 4, name: 'rivet ø4', traits: null }],
        rows_affected: 1,
      });
      // The same insert through db_transaction, the way round a host that dropped db_insert.
      assert.deepEqual(await call('db_transaction', {
        operations: [{ operation: 'insert', schema: 'main', table: 'parts', values: { name: 'pin', grams: 0.25 } }],
      }), { committed: true, operations: [1], rows_affected: 1 });
      assert.deepEqual(await call('db_insert', { schema: 'main', table: 'parts', values: { name: 'bolt' } }, true), {
        error: 'error returned from database: (code: 2067) UNIQUE constraint failed: parts.name',
      });
      assert.deepEqual(await call('db_select', { schema: 'main', table: 'nope' }, true), {
        error: 'unknown table main.nope; call db_refresh_schema if it was created recently',
      });
    }],

    ['JSON-RPC errors and ping pass through', async () => {
      const r = await ctx.bridge.request(90, 'resources/list', {});
      assert.equal(r.error?.code, -32601, JSON.stringify(r));
      assert.deepEqual(await ctx.bridge.result(91, 'ping'), {});
    }],

    ['standard output carried JSON-RPC only', async () => {
      assert.deepEqual(ctx.bridge.notStdout, []);
    }],

    ['closing stdin ends the bridge with status 0', async () => {
      const { code, signal } = await ctx.bridge.close();
      assert.equal(signal, null);
      assert.equal(code, 0, ctx.bridge.tail());
    }],
  ];
}

async function main() {
  const report = new Report();
  if (!fs.existsSync(binary)) {
    report.record('quarrow binary', new Error(`not found at ${binary}`));
    report.finish();
  }
  const { dir, dbPath } = makeFixture(FIXTURE_SQL);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrow-mcp-remote-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/mcp`;
  const server = new Server({ binary, dir, port, dbPath, user: USER, password: PASSWORD });
  const bridges = [];
  const open = (args, env) => {
    const b = new Bridge({ url, args, env, home });
    bridges.push(b);
    return b;
  };
  try {
    await server.ready();

    // The usual host configuration: "args": ["mcp-remote", URL, "--header", "Authorization: Basic …"].
    const ctx = { bridge: open(['--header', `Authorization: ${basicAuth(USER, PASSWORD)}`]) };
    for (const [name, fn] of sessionCases(ctx)) await report.run(name, fn);

    // Hosts that split arguments at spaces: "Authorization:${AUTH_HEADER}" with the value in "env".
    await report.run('header taken from the environment (no space in the argument)', async () => {
      const bridge = open(['--header', 'Authorization:${AUTH_HEADER}'], { AUTH_HEADER: basicAuth(USER, PASSWORD) });
      assert.equal((await initialize(bridge)).serverInfo.name, 'quarrow');
      const r = await bridge.result(2, 'tools/call', { name: 'db_list_tables', arguments: {} });
      assert.deepEqual(content(r, false), { tables: [{ name: 'parts', schema: 'main' }] });
      assert.equal((await bridge.close()).code, 0);
    });

    // A wrong password: mcp-remote takes the 401 for "OAuth needed", finds no
    // OAuth metadata and no registration endpoint, and exits. The host sees
    // no reply at all, only this on the bridge's standard error.
    await report.run('wrong password: no reply, an OAuth registration error, exit status 1', async () => {
      const bridge = open(['--header', `Authorization: ${basicAuth(USER, PASSWORD + 'x')}`]);
      bridge.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: INITIALIZE });
      const { code } = await bridge.ended(30000);
      assert.equal(code, 1, bridge.tail());
      assert.deepEqual(bridge.messages, []);
      assert.match(bridge.stderr, /Dynamic Client Registration rejected \(HTTP 404\)/);
    });
  } catch (e) {
    report.record('server start-up', e);
  } finally {
    for (const b of bridges) b.kill();
    await report.run('SIGINT shuts quarrow down with status 0', async () => {
      const { code, signal } = await server.stop();
      assert.equal(signal, null, `killed by ${signal}`);
      assert.equal(code, 0, `exit status ${code}\nstderr:\n${server.stderr}`);
    });
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
  if (report.failed || process.env.QUARROW_TEST_LOG_LEVEL) console.log(server.dump());
  report.finish();
}

runMain(main);
