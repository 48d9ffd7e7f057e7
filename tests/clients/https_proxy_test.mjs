// HTTPS in front: the nginx site of docs/how-to/https.md terminates TLS for a real quarrow,
// and the official MCP SDK client talks to https://127.0.0.1:PORT/mcp through
// it, trusting a CA made here.
//
//   node https_proxy_test.mjs [path/to/quarrow]     (or QUARROW_BINARY=...)
//   QUARROW_NGINX=/path/to/nginx picks the proxy (default: nginx on PATH, then /usr/sbin/nginx).
//
// The site is the fenced block of docs/how-to/https.md between the "nginx site for
// quarrow" marker comments; only the listening address, the certificate paths
// and quarrow's port are replaced, and every replacement must find its text
// exactly once. Each nginx is a throwaway instance: its own configuration,
// pid file, logs and temporary folders in a temporary folder, run in the
// foreground as a child process and stopped by its PID. The SDK client runs
// in a child node process whose NODE_EXTRA_CA_CERTS names the test CA, as a
// host would be set up. Exits 77 only when there is no nginx. Ends with
// "clients: N passed, M failed".

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Report, Server, basicAuth, freePort, makeFixture, quarrowBinary, runMain, sleep } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const USER = 'tls-host';
const PASSWORD = 'behind nginx:pässword';
const CALL_TIMEOUT = { timeout: 15000 };
const BODY_LIMIT = 2 * 1024 * 1024;  // quarrow's own limit on a request body

const FIXTURE_SQL = `
CREATE TABLE notes (
  id   INTEGER PRIMARY KEY,
  body TEXT NOT NULL
);
INSERT INTO notes (id, body) VALUES (1, 'first'), (2, 'second');
`;

const EXPECTED_TOOLS = [
  'db_list_schemas', 'db_list_tables', 'db_describe_table', 'db_refresh_schema',
  'db_select', 'db_insert', 'db_update', 'db_delete', 'db_transaction',
];

// ---------------------------------------------------------------------------
// The site configuration, out of docs/how-to/https.md

const SITE_BEGIN = '<!-- nginx site for quarrow: begin';
const SITE_END = '<!-- nginx site for quarrow: end';

function readmeSite() {
  const readme = fs.readFileSync(path.join(here, '..', '..', 'docs', 'how-to', 'https.md'), 'utf8');
  const begin = readme.indexOf(SITE_BEGIN);
  const end = readme.indexOf(SITE_END, begin);
  if (begin < 0 || end < 0) throw new Error(`docs/how-to/https.md has no "${SITE_BEGIN}" … "${SITE_END}" block`);
  const fenced = /```nginx\n([\s\S]*?)```/.exec(readme.slice(begin, end));
  if (!fenced) throw new Error('the https.md block between the nginx site markers has no ```nginx fence');
  return fenced[1];
}

// The page's site with the test's addresses and files. `upstreams` lists
// quarrow ports: the page's one server line is repeated for each.
function siteFor({ proxyPort, certPath, keyPath, upstreams }) {
  let site = readmeSite();
  const replace = (pattern, replacement, what) => {
    const hits = site.match(new RegExp(pattern.source, pattern.flags + 'g'));
    if (hits?.length !== 1) {
      throw new Error(`the nginx site of https.md has ${hits?.length ?? 0} matches for ${what} (${pattern}); ` +
        'the test replaces exactly one: keep the page and this test in step');
    }
    site = site.replace(pattern, replacement);
  };
  replace(/^( *)listen 443 ssl;$/m, `$1listen 127.0.0.1:${proxyPort} ssl;`, 'the IPv4 listener');
  // IPv6 loopback may be missing where the tests run.
  replace(/^ *listen \[::\]:443 ssl;\n/m, '', 'the IPv6 listener');
  replace(/\/etc\/ssl\/certs\/mcp\.example\.com\.pem/, certPath, 'the certificate');
  replace(/\/etc\/ssl\/private\/mcp\.example\.com\.key/, keyPath, 'the key');
  replace(/^( *)server 127\.0\.0\.1:8787( .*)$/m,
    (_, indent, rest) => upstreams.map((port) => `${indent}server 127.0.0.1:${port}${rest}`).join('\n'),
    "quarrow's address");
  return site;
}

// ---------------------------------------------------------------------------
// A CA and a server certificate for 127.0.0.1, made with openssl

function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const ecKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', '-new', ...ecKey, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=quarrow test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-new', ...ecKey, '-keyout', file('server.key'), '-out', file('server.csr'),
    '-subj', '/CN=localhost');
  fs.writeFileSync(file('server.ext'), [
    'subjectAltName=IP:127.0.0.1,DNS:localhost',
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-set_serial', '0x' + Date.now().toString(16), '-days', '2', '-extfile', file('server.ext'),
    '-out', file('server.pem'));
  return { caPath: file('ca.pem'), certPath: file('server.pem'), keyPath: file('server.key') };
}

// ---------------------------------------------------------------------------
// nginx, a throwaway instance

// The nginx to run, or the reason there is none.
function findNginx() {
  const named = process.env.QUARROW_NGINX;
  if (named) return fs.existsSync(named) ? { nginx: named } : { why: `QUARROW_NGINX=${named} does not exist` };
  for (const dir of [...(process.env.PATH || '').split(':').filter(Boolean), '/usr/sbin']) {
    const candidate = path.join(dir, 'nginx');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return { nginx: candidate };
    } catch { /* not here */ }
  }
  return { why: 'no nginx on PATH or in /usr/sbin (apt-get install nginx, or scripts/install-deps.sh --test)' };
}

const running = new Set();  // nginx processes still to stop if the test dies
process.on('exit', () => { for (const p of running) p.kill('SIGKILL'); });

class Nginx {
  // `dir`: the instance's folder; `site`: the server configuration.
  constructor({ nginx, dir, port, site }) {
    this.dir = dir;
    this.port = port;
    this.output = '';
    fs.mkdirSync(dir, { recursive: true });
    const at = (name) => path.join(dir, name);
    fs.writeFileSync(at('quarrow.conf'), site);
    // The frame Debian's nginx.conf gives a site, with every path in `dir`
    // (running as root, the workers are nobody: `dir` is searchable).
    fs.writeFileSync(at('nginx.conf'), `daemon off;
worker_processes 1;
pid ${at('nginx.pid')};
error_log ${at('error.log')} notice;
events {
    worker_connections 256;
}
http {
    access_log ${at('access.log')};
    client_body_temp_path ${at('client_body')};
    proxy_temp_path ${at('proxy')};
    fastcgi_temp_path ${at('fastcgi')};
    uwsgi_temp_path ${at('uwsgi')};
    scgi_temp_path ${at('scgi')};
    include ${at('quarrow.conf')};
}
`);
    // -e: the error log before the configuration is read, instead of the system's.
    this.proc = spawn(nginx, ['-p', dir, '-c', at('nginx.conf'), '-e', at('error.log')],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(this.proc);
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        running.delete(this.proc);
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    this.proc.on('error', (e) => { this.output += `spawn failed: ${e.message}\n`; });
  }

  errorLog() {
    try { return fs.readFileSync(path.join(this.dir, 'error.log'), 'utf8'); } catch { return ''; }
  }

  dump() { return `--- nginx output ---\n${this.output}--- nginx error.log ---\n${this.errorLog().slice(-4000)}`; }

  async ready(ca, deadlineMs = 10000) {
    const t0 = Date.now();
    let last = null;
    while (Date.now() - t0 < deadlineMs) {
      if (this.exit) throw new Error(`nginx exited (${JSON.stringify(this.exit)}):\n${this.dump()}`);
      try {
        const r = await request(this.port, ca, { path: '/health' });
        if (r.status === 200) return;
        last = `status ${r.status}`;
      } catch (e) { last = e.message; }
      await sleep(50);
    }
    throw new Error(`nginx did not answer /health within ${deadlineMs} ms (${last}):\n${this.dump()}`);
  }

  // SIGQUIT: nginx's graceful stop.
  async stop(deadlineMs = 10000) {
    if (this.exit) return this.exit;
    this.proc.kill('SIGQUIT');
    const r = await Promise.race([this.exited, sleep(deadlineMs).then(() => null)]);
    if (r) return r;
    this.proc.kill('SIGKILL');
    await this.exited;
    throw new Error(`nginx did not stop within ${deadlineMs} ms of SIGQUIT:\n${this.dump()}`);
  }
}

// ---------------------------------------------------------------------------
// Plain HTTPS requests, trusting `ca`

function request(port, ca, { method = 'GET', path: target, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: target, headers, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error(`no answer to ${method} ${target} within 20 s`)));
    req.end(body);
  });
}

function rpc(port, ca, auth, message) {
  return request(port, ca, {
    method: 'POST', path: '/mcp', body: message,
    headers: { 'Content-Type': 'application/json', ...(auth ? { Authorization: auth } : {}) },
  });
}

const PING = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
const PONG = '{"id":1,"jsonrpc":"2.0","result":{}}';

// A db_insert call whose JSON text is exactly `size` bytes: the note's body fills it up.
function insertOfSize(size) {
  const message = (text) => JSON.stringify({
    jsonrpc: '2.0', id: 7, method: 'tools/call',
    params: { name: 'db_insert', arguments: { schema: 'main', table: 'notes', values: { body: text } } },
  });
  const text = 'x'.repeat(size - Buffer.byteLength(message('')));
  return { text, body: message(text) };
}

// The proxy's side of its TCP connections to quarrow's port, as the kernel
// lists them: local port → state (01 is established, 06 time-wait).
function connectionsTo(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const found = new Map();
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, local, remote, state] = line.trim().split(/\s+/);
    if (remote?.endsWith(`:${hexPort}`)) found.set(local, state);
  }
  return found;
}

// ---------------------------------------------------------------------------
// The SDK client, in a child process that trusts the test CA

function connectClient(url, user, password) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: basicAuth(user, password) } },
  });
  const client = new Client({ name: 'quarrow-https-test', version: '1.0.0' });
  return { client, transport };
}

// Checks a tool result's shape and returns its structured content.
function unwrap(result, isError = false) {
  assert.equal(result.isError, isError, JSON.stringify(result).slice(0, 500));
  assert.equal(result.content.length, 1);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function sdkCases(ctx) {
  const call = async (name, args) =>
    unwrap(await ctx.client.callTool({ name, arguments: args }, undefined, CALL_TIMEOUT));
  return [
    ['SDK client over https: initialize with Basic auth through the proxy', async () => {
      await ctx.client.connect(ctx.transport, CALL_TIMEOUT);
      assert.deepEqual(ctx.client.getServerVersion(), { name: 'quarrow', version: '0.1.0' });
      assert.deepEqual(ctx.client.getServerCapabilities(), { tools: { listChanged: false } });
      assert.deepEqual(await ctx.client.ping(CALL_TIMEOUT), {});
    }],
    ['SDK client over https: tools/list', async () => {
      const { tools } = await ctx.client.listTools(undefined, CALL_TIMEOUT);
      assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
    }],
    ['SDK client over https: tools/call reads and writes', async () => {
      assert.deepEqual(await call('db_select', { schema: 'main', table: 'notes', order_by: [{ column: 'id' }] }), {
        count: 2, rows: [{ body: 'first', id: 1 }, { body: 'second', id: 2 }],
      });
      assert.deepEqual(await call('db_insert', { schema: 'main', table: 'notes', values: { id: 3, body: 'through TLS ✓' } }), {
        rows: [{ body: 'through TLS ✓', id: 3 }], rows_affected: 1,
      });
      assert.deepEqual(await call('db_delete', { schema: 'main', table: 'notes', filters: { id: 3 } }), { rows_affected: 1 });
    }],
    ['SDK client over https: a wrong password gets 401 through the proxy', async () => {
      const { client, transport } = connectClient(ctx.url, ctx.user, ctx.password + 'x');
      await assert.rejects(client.connect(transport, CALL_TIMEOUT), (e) => {
        assert.equal(e.code, 401, `expected a 401, got ${e}`);
        return true;
      });
      await client.close().catch(() => {});
    }],
    ['SDK client over https: no transport errors', async () => {
      await sleep(100);  // the standalone GET stream attempt settles (405)
      await ctx.client.close();
      assert.deepEqual(ctx.transportErrors.map(String), []);
    }],
  ];
}

// The child's side: one JSON line per case on standard output.
async function sdkClientMain() {
  const { url, user, password } = JSON.parse(process.env.QUARROW_HTTPS_CLIENT);
  const { client, transport } = connectClient(url, user, password);
  const ctx = { client, transport, url, user, password, transportErrors: [] };
  client.onerror = (e) => ctx.transportErrors.push(e);
  for (const [name, fn] of sdkCases(ctx)) {
    let error = null;
    try { await fn(); } catch (e) { error = String(e && e.stack || e); }
    process.stdout.write(JSON.stringify({ name, error }) + '\n');
  }
  process.exit(0);
}

// The parent's side: runs the child, records its cases into `report`.
async function runSdkClient(report, { url, caPath }) {
  const child = spawn(process.execPath, [self, '--sdk-client'], {
    cwd: here,
    env: {
      PATH: process.env.PATH,
      NODE_EXTRA_CA_CERTS: caPath,
      QUARROW_HTTPS_CLIENT: JSON.stringify({ url, user: USER, password: PASSWORD }),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const seen = [];
  for await (const line of readline.createInterface({ input: child.stdout })) {
    let entry;
    try { entry = JSON.parse(line); } catch { stderr += line + '\n'; continue; }
    seen.push(entry.name);
    report.record(entry.name, entry.error);
  }
  const { code, signal } = await exited;
  const expected = sdkCases({}).length;
  if (code !== 0 || seen.length !== expected) {
    report.record('SDK client process', new Error(
      `exit ${JSON.stringify({ code, signal })}, ${seen.length} of ${expected} cases reported\n${stderr}`));
  }
}

// ---------------------------------------------------------------------------

async function main() {
  const { nginx, why } = findNginx();
  if (!nginx) {
    console.log(`SKIPPED https_proxy_test.mjs: ${why}`);
    process.exit(77);
  }
  const binary = quarrowBinary();
  const report = new Report();
  if (!fs.existsSync(binary)) {
    report.record('quarrow binary', new Error(`not found at ${binary}`));
    report.finish();
  }

  const { dir, dbPath } = makeFixture(FIXTURE_SQL);
  const tls = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrow-https-'));
  fs.chmodSync(tls, 0o711);
  const quarrowPort = await freePort();
  const proxyPort = await freePort();
  const url = `https://127.0.0.1:${proxyPort}/mcp`;
  const auth = basicAuth(USER, PASSWORD);
  const start = () => new Server({ binary, dir, port: quarrowPort, dbPath, user: USER, password: PASSWORD });
  let server = start();
  const proxies = [];
  try {
    const { caPath, certPath, keyPath } = makeCertificates(tls);
    const ca = fs.readFileSync(caPath);
    await server.ready();
    const site = siteFor({ proxyPort, certPath, keyPath, upstreams: [quarrowPort] });
    const proxy = new Nginx({ nginx, dir: path.join(tls, 'nginx'), port: proxyPort, site });
    proxies.push(proxy);
    await proxy.ready(ca);
    report.record("the nginx site of docs/how-to/https.md serves https in front of quarrow");

    await report.run("the proxy waits for a call longer than quarrow's 10 s connection wait and the client's 60 s", async () => {
      // A proxy that gives up first answers 504 for a call that still runs, and may commit, in quarrow.
      const mcp = /location = \/mcp \{([^}]*)\}/.exec(site);
      assert.ok(mcp, 'no "location = /mcp" block');
      const timeout = /^\s*proxy_read_timeout (\d+)s;/m.exec(mcp[1]);
      assert.ok(timeout, 'the /mcp location sets no proxy_read_timeout in seconds');
      assert.ok(Number(timeout[1]) > 60, `proxy_read_timeout ${timeout[1]}s`);
    });

    await report.run('/health through the proxy: 200 "ok" without credentials', async () => {
      const r = await request(proxyPort, ca, { path: '/health' });
      assert.equal(r.status, 200);
      assert.equal(r.body, 'ok');
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal((await request(proxyPort, ca, { path: '/' })).status, 404);
    });

    await report.run("Basic auth passes through: quarrow's 401 and challenge, or its answer", async () => {
      for (const bad of [null, basicAuth(USER, PASSWORD + 'x'), basicAuth(USER + 'x', PASSWORD)]) {
        const r = await rpc(proxyPort, ca, bad, PING);
        assert.equal(r.status, 401, `Authorization: ${bad}`);
        assert.equal(r.headers['www-authenticate'], 'Basic realm="quarrow", charset="UTF-8"');
        assert.equal(r.body, '');
      }
      const r = await rpc(proxyPort, ca, auth, PING);
      assert.equal(r.status, 200);
      assert.equal(r.body, PONG);
    });

    await runSdkClient(report, { url, caPath });

    await report.run('a client that does not trust the test CA is refused', async () => {
      const { client, transport } = connectClient(url, USER, PASSWORD);
      await assert.rejects(client.connect(transport, CALL_TIMEOUT), (e) => {
        const codes = [];
        for (let c = e; c; c = c.cause) if (c.code) codes.push(c.code);
        assert.ok(codes.some((c) => /CERT|VERIFY/.test(String(c))), `not a certificate error: ${e} ${codes}`);
        return true;
      });
      await client.close().catch(() => {});
    });

    await report.run("bodies up to quarrow's 2 MiB pass whole both ways, larger ones get 413", async () => {
      const { text, body } = insertOfSize(BODY_LIMIT);
      assert.equal(Buffer.byteLength(body), BODY_LIMIT);
      const r = await rpc(proxyPort, ca, auth, body);
      assert.equal(r.status, 200, r.body.slice(0, 300));
      const { result } = JSON.parse(r.body);
      assert.equal(result.isError, false, JSON.stringify(result).slice(0, 300));
      assert.equal(result.structuredContent.rows[0].body, text);
      const over = insertOfSize(BODY_LIMIT + 1).body;
      assert.equal((await rpc(proxyPort, ca, auth, over)).status, 413);
    });

    await report.run('keep-alive: calls reuse the proxy\'s connection to quarrow', async () => {
      // A connection closed after its call stays listed (time-wait) for a minute.
      const before = connectionsTo(quarrowPort);
      for (let i = 0; i < 5; i++) assert.equal((await rpc(proxyPort, ca, auth, PING)).body, PONG);
      const after = connectionsTo(quarrowPort);
      const opened = [...after.keys()].filter((local) => !before.has(local));
      assert.ok(opened.length <= 1, `5 calls opened ${opened.length} connections to quarrow`);
      assert.ok([...after.values()].includes('01'), 'no connection to quarrow is left open');
    });

    await report.run("/health through the proxy follows quarrow: 502 while it is stopped, ok once it is back", async () => {
      const { code } = await server.stop();
      assert.equal(code, 0, server.stderr);
      assert.equal((await request(proxyPort, ca, { path: '/health' })).status, 502);
      assert.equal((await rpc(proxyPort, ca, auth, PING)).status, 502);
      server = start();
      await server.ready();
      // At once, and a call too: nginx holds no stale connection to the old process.
      const health = await request(proxyPort, ca, { path: '/health' });
      assert.deepEqual([health.status, health.body], [200, 'ok']);
      assert.equal((await rpc(proxyPort, ca, auth, PING)).body, PONG);
    });

    await report.run('two instances in the upstream, one stopped: every call is answered', async () => {
      const stoppedPort = await freePort();  // nothing listens there
      const twoPort = await freePort();
      const two = new Nginx({
        nginx, dir: path.join(tls, 'nginx-two'), port: twoPort,
        site: siteFor({ proxyPort: twoPort, certPath, keyPath, upstreams: [stoppedPort, quarrowPort] }),
      });
      proxies.push(two);
      await two.ready(ca);
      for (let i = 0; i < 6; i++) {
        const r = await rpc(twoPort, ca, auth, PING);
        assert.deepEqual([r.status, r.body], [200, PONG], `call ${i}`);
        assert.equal((await request(twoPort, ca, { path: '/health' })).status, 200);
      }
      assert.match(two.errorLog(), new RegExp(`connect\\(\\) failed .* upstream: "http://127\\.0\\.0\\.1:${stoppedPort}/`));
      assert.deepEqual(await two.stop(), { code: 0, signal: null });
    });

    await report.run('the proxy stops by its PID (SIGQUIT), leaving no pid file', async () => {
      assert.equal(fs.readFileSync(path.join(proxy.dir, 'nginx.pid'), 'utf8').trim(), String(proxy.proc.pid));
      assert.deepEqual(await proxy.stop(), { code: 0, signal: null });
      assert.ok(!fs.existsSync(path.join(proxy.dir, 'nginx.pid')));
    });
  } catch (e) {
    report.record('set-up', e);
  } finally {
    for (const p of proxies) await p.stop().catch((e) => report.record('nginx stop', e));
    await report.run('SIGINT shuts quarrow down with status 0', async () => {
      const { code, signal } = await server.stop();
      assert.equal(signal, null, `killed by ${signal}`);
      assert.equal(code, 0, `exit status ${code}\nstderr:\n${server.stderr}`);
    });
    fs.rmSync(dir, { recursive: true, force: true });
    if (report.failed) {
      console.log(server.dump());
      for (const p of proxies) console.log(p.dump());
    }
    fs.rmSync(tls, { recursive: true, force: true });
  }
  report.finish();
}

if (process.argv[2] === '--sdk-client') sdkClientMain();
else runMain(main);
