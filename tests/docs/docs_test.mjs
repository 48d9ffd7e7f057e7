// The documentation's commands and outputs against a real quarrow:
//
//   node docs_test.mjs path/to/quarrow
//
// The pages mark what is run with a comment line right above a fenced block:
//
//   <!-- docs-test walkthrough -->   sh blocks run in one bash, in page order
//                                    (the pages of WALKTHROUGH, in that order),
//                                    against quarrow on a fresh copy of
//                                    scripts/demo.sql with the account
//                                    demo / demo-secret; the lines starting with
//                                    "# " are what the block prints, "…" standing
//                                    for any text
//   <!-- docs-test tool NAME -->     the json block is tool NAME's input schema
//                                    as tools/list gives it; the page also quotes
//                                    the tool's description ("> " line)
//   <!-- docs-test urls BACKEND -->  every DATABASE_URL='…' line is started
//                                    against the test servers (the example's
//                                    hosts, ports, accounts, database and files
//                                    replaced with theirs, see the *_url
//                                    functions) and must answer initialize and
//                                    db_refresh_schema
//
// Every relative link of the pages must find its file and heading, and
// troubleshooting.md quotes, between "<!-- docs-test messages -->" and
// "<!-- docs-test messages end -->", one message per "### `…`" heading: each
// part of it between "…" must appear in src/, in a test of tests/ that sees it
// printed, or in what quarrow prints when started wrongly in the ways `mistakes` lists. The URL forms of a backend are
// skipped, with the reason, when its test servers' URLs are not in the
// environment (scripts/test-servers.sh env). Ends with "clients: N passed, M failed".

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Report, Server, freePort, runMain, sleep } from '../clients/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const page = (p) => path.join(root, p);
const read = (p) => fs.readFileSync(page(p), 'utf8');

const WALKTHROUGH = [
  'README.md',
  'docs/tutorials/first-session.md',
  'docs/reference/types.md',
  'docs/troubleshooting.md',
];
const URL_PAGES = ['docs/how-to/postgresql.md', 'docs/how-to/mysql-mariadb.md', 'docs/how-to/sqlite.md'];
const DOC_PORT = '127.0.0.1:8787';

// ---------------------------------------------------------------------------
// Marked blocks

const MARKER = /^<!-- docs-test (\S+)(?: (\S+))? -->\s*$/;

// [{ file, line, kind, arg, lang, text }] in page order.
function markedBlocks(file) {
  const lines = read(file).split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const m = lines[i].match(MARKER);
    if (!m || m[1] === 'messages') continue;
    const fence = (lines[i + 1] || '').match(/^```(\S*)\s*$/);
    if (!fence) throw new Error(`${file} line ${i + 1}: a docs-test marker must stand right above a fenced block`);
    const body = [];
    let j = i + 2;
    for (; j < lines.length && !/^```\s*$/.test(lines[j]); j++) body.push(lines[j]);
    blocks.push({ file, line: i + 1, kind: m[1], arg: m[2], lang: fence[1], text: body.join('\n') + '\n' });
    i = j;
  }
  return blocks;
}

// An expected line ("…" = any text) against an actual one.
function lineMatches(expected, actual) {
  const pattern = expected.split('…').map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*');
  return new RegExp(`^${pattern}$`, 's').test(actual);
}

function runBash(script, { cwd, env, timeoutMs = 60000 }) {
  return new Promise((resolve) => {
    const proc = spawn('bash', ['-c', script], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    proc.on('exit', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

// ---------------------------------------------------------------------------
// quarrow started on any URL

async function post(port, auth, body) {
  const r = await fetch(`http://127.0.0.1:${port}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: auth },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(30000),
  });
  return { status: r.status, body: await r.text() };
}

// Starts quarrow with `env` in `cwd`; resolves to { ready, code, stdout, stderr, proc }.
// ready: it listens and /health answers; otherwise it exited (code) or timed out.
async function start(binary, env, cwd, deadlineMs = 15000) {
  const proc = spawn(binary, [], { cwd, env: { PATH: process.env.PATH, NO_COLOR: '1', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const r = { ready: false, code: null, stdout: '', stderr: '', proc };
  proc.stdout.on('data', (d) => { r.stdout += d; });
  proc.stderr.on('data', (d) => { r.stderr += d; });
  let exited = false;
  const done = new Promise((resolve) => proc.on('exit', (code) => { exited = true; r.code = code; resolve(); }));
  r.done = done;
  const t0 = Date.now();
  while (Date.now() - t0 < deadlineMs && !exited) {
    if (r.stdout.includes('quarrow listening') && env.PORT) {
      try {
        const h = await fetch(`http://127.0.0.1:${env.PORT}/health`, { signal: AbortSignal.timeout(2000) });
        if (h.status === 200) { r.ready = true; return r; }
      } catch { /* not yet */ }
    }
    await sleep(25);
  }
  if (!exited) { proc.kill('SIGKILL'); await done; }
  return r;
}

async function stop(r) {
  if (r.code !== null) return;
  r.proc.kill('SIGINT');
  const timer = sleep(15000).then(() => 'timeout');
  if ((await Promise.race([r.done, timer])) === 'timeout') r.proc.kill('SIGKILL');
}

// ---------------------------------------------------------------------------
// The example URLs made to reach the test servers

function parsedUrl(u) {
  const m = /^(\w+):\/\/([^:@]*)(?::([^@]*))?@([^:/]+):(\d+)\/([^?]*)/.exec(u);
  if (!m) throw new Error(`cannot read test server URL ${u}`);
  return { scheme: m[1], user: m[2], password: m[3] || '', host: m[4], port: m[5], database: m[6] };
}

// PostgreSQL: verify-* and client certificates go to the TLS server (its
// certificate names 127.0.0.1; 127.0.0.2 is an address it does not name), the
// rest to the plain one; the socket folder becomes the plain server's.
function postgresUrl(url, env) {
  const tlsForm = /sslmode=verify|sslcert=/.test(url);
  const s = parsedUrl(tlsForm ? env.QUARROW_TEST_PG_TLS_URL : env.QUARROW_TEST_PG_URL);
  const tls = env.QUARROW_TEST_TLS_DIR;
  const socket = env.QUARROW_TEST_PG_SOCKET_DIR;
  const account = `${s.user}:${s.password}`;
  return url
    .replace(/\/\/app(?::secret)?@/, `//${account}@`)
    .replace('db1.example.internal:5432,db2.example.internal:5432', `127.0.0.1:${s.port},127.0.0.2:${s.port}`)
    .replace(/@db\.example\.internal(:5432)?\//, `@127.0.0.1:${s.port}/`)
    .replace(/@10\.0\.0\.12(:5432)?\//, `@127.0.0.2:${s.port}/`)
    .replace('%2Frun%2Fpostgresql/', `${encodeURIComponent(socket)}:${s.port}/`)
    .replace('host=/run/postgresql,db2.example.internal', `host=${socket},127.0.0.2`)
    .replace('host=/run/postgresql', `host=${socket}`)
    .replace('port=5432,5432', `port=${s.port},${s.port}`)
    .replace('port=5432', `port=${s.port}`)
    .replace('user=app', `user=${s.user}`)
    .replace(/\/shop(\?|$)/, `/${s.database}$1`)
    .replaceAll('/etc/quarrow/db-ca.pem', `${tls}/ca.pem`)
    .replaceAll('/etc/quarrow/client.pem', `${tls}/client.pem`)
    .replaceAll('/etc/quarrow/client.key', `${tls}/client.key`)
    // the socket URLs name no password: the test server's local sockets trust
    .replace(`//${account}@%2F`, `//${s.user}@%2F`);
}

// MySQL: ssl-mode other than PREFERRED, and a CA, go to the TLS server; a user
// without a password is its REQUIRE X509 user; the socket is the plain server's.
function mysqlUrl(url, env) {
  const tlsForm = /ssl-mode=(REQUIRED|VERIFY)|ssl-ca=/.test(url);
  const s = parsedUrl(tlsForm ? env.QUARROW_TEST_MYSQL_TLS_URL : env.QUARROW_TEST_MYSQL_URL);
  const tls = env.QUARROW_TEST_TLS_DIR;
  return url
    .replace('//app:secret@', `//${s.user}:${s.password}@`)
    .replace('//app@', '//quarrow_x509@')
    .replace(/@(127\.0\.0\.1(:3306)?|db\.internal|db\.example\.com)\//, `@127.0.0.1:${s.port}/`)
    .replace('@10.0.0.5/', `@127.0.0.2:${s.port}/`)
    .replace('socket=/run/mysqld/mysqld.sock', `socket=${env.QUARROW_TEST_MYSQL_SOCKET}`)
    .replace(/\/shop(\?|$)/, `/${s.database}$1`)
    .replaceAll('/etc/quarrow/db-ca.pem', `${tls}/ca.pem`)
    .replaceAll('/etc/quarrow/client.pem', `${tls}/client.pem`)
    .replaceAll('/etc/quarrow/client.key', `${tls}/client.key`);
}

// SQLite: /var/lib/quarrow/ becomes a folder holding shop.db; relative paths
// are taken from it as the working directory.
function sqliteUrl(url, dir) {
  return url.replaceAll('/var/lib/quarrow/', `${dir}/`);
}

const URL_BACKENDS = {
  postgres: { needs: ['QUARROW_TEST_PG_URL', 'QUARROW_TEST_PG_TLS_URL', 'QUARROW_TEST_PG_SOCKET_DIR', 'QUARROW_TEST_TLS_DIR'], map: postgresUrl },
  mysql: {
    needs: ['QUARROW_TEST_MYSQL_URL', 'QUARROW_TEST_MYSQL_TLS_URL', 'QUARROW_TEST_MYSQL_SOCKET', 'QUARROW_TEST_TLS_DIR'],
    map: mysqlUrl,
    // A check against the system's trusted CAs: OpenSSL's SSL_CERT_FILE makes the test CA that.
    env: (url, env) => (/VERIFY_IDENTITY/.test(url) && !/ssl-ca/.test(url) ? { SSL_CERT_FILE: `${env.QUARROW_TEST_TLS_DIR}/ca.pem` } : {}),
  },
  sqlite: { needs: [], map: (u, env, dir) => sqliteUrl(u, dir) },
};

// ---------------------------------------------------------------------------
// Start-up mistakes whose messages troubleshooting.md quotes. `port` names the
// port that the page writes in place of the test's own.

function mistakes(deadPort, takenPort, dir) {
  return [
    { env: {} },
    { env: { DATABASE_URL: 'mariadb://app:secret@127.0.0.1/shop' } },
    { env: { DATABASE_URL: 'sqlite::memory:', PORT: '80a' } },
    { env: { DATABASE_URL: 'sqlite::memory:', PORT: '65536' } },
    { env: { DATABASE_URL: 'sqlite::memory:', PORT: '' } },
    { env: { DATABASE_URL: 'sqlite::memory:', PORT: String(takenPort) }, port: [takenPort, 8787] },
    { env: { DATABASE_URL: `sqlite://${dir}/missing.db` } },
    { env: { DATABASE_URL: 'sqlite:./shop.db?cache=shared' } },
    { env: { DATABASE_URL: `postgres://app:secret@127.0.0.1:${deadPort}/shop` }, port: [deadPort, 5432] },
    { env: { DATABASE_URL: `mysql://app:secret@127.0.0.1:${deadPort}/shop` }, port: [deadPort, 3306] },
    { env: { DATABASE_URL: 'postgres://app:secret@db.example.internal/shop?ssl-mode=REQUIRED' } },
    { env: { DATABASE_URL: 'mysql://app:secret@127.0.0.1/shop?ssl=true' } },
    { env: { DATABASE_URL: 'mysql://app:s%zzt@db/shop' } },
  ];
}

// The same mistakes against the test servers: a user that does not exist, and
// certificates that do not check out.
function serverMistakes(env) {
  const out = [];
  if (env.QUARROW_TEST_PG_URL) {
    const s = parsedUrl(env.QUARROW_TEST_PG_URL);
    out.push({ env: { DATABASE_URL: `postgres://app:secret@127.0.0.1:${s.port}/${s.database}` }, port: [s.port, 5432] });
  }
  if (env.QUARROW_TEST_MYSQL_URL) {
    const s = parsedUrl(env.QUARROW_TEST_MYSQL_URL);
    out.push({ env: { DATABASE_URL: `mysql://app:secret@127.0.0.1:${s.port}/${s.database}` }, port: [s.port, 3306] });
  }
  const tls = env.QUARROW_TEST_TLS_DIR;
  if (env.QUARROW_TEST_PG_TLS_URL && tls) {
    const s = parsedUrl(env.QUARROW_TEST_PG_TLS_URL);
    const base = `postgres://${s.user}:${s.password}@127.0.0.2:${s.port}/${s.database}`;
    out.push({ env: { DATABASE_URL: `${base}?sslmode=verify-full&sslrootcert=${tls}/ca.pem` } });
    out.push({ env: { DATABASE_URL: `${base}?sslmode=verify-ca&sslrootcert=${tls}/other-ca.pem` } });
  }
  if (env.QUARROW_TEST_MYSQL_TLS_URL && tls) {
    const s = parsedUrl(env.QUARROW_TEST_MYSQL_TLS_URL);
    out.push({ env: { DATABASE_URL: `mysql://${s.user}:${s.password}@127.0.0.1:${s.port}/${s.database}?ssl-mode=VERIFY_CA&ssl-ca=${tls}/other-ca.pem` } });
  }
  return out;
}

function quotedMessages(markdown) {
  const begin = markdown.indexOf('<!-- docs-test messages -->');
  const end = markdown.indexOf('<!-- docs-test messages end -->');
  if (begin < 0 || end < begin) throw new Error('troubleshooting.md has no docs-test messages section');
  return [...markdown.slice(begin, end).matchAll(/^### `(.+)`\s*$/gm)].map((m) => m[1]);
}

function sourceText() {
  const texts = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|hpp)$/.test(e.name)) texts.push(fs.readFileSync(p, 'utf8'));
    }
  };
  // the source, and the tests that see a message printed (TLS failures,
  // servers' refusals, lost connections)
  for (const d of ['src', 'tests/e2e', 'tests/integration', 'tests/reliability', 'tests/unit']) walk(page(d));
  return texts.join('\n');
}

// ---------------------------------------------------------------------------
// Links between the pages

function markdownPages() {
  const pages = ['README.md', 'CONTRIBUTING.md', 'SECURITY.md'];
  const walk = (d) => {
    for (const e of fs.readdirSync(page(d), { withFileTypes: true })) {
      if (e.isDirectory()) walk(`${d}/${e.name}`);
      else if (e.name.endsWith('.md')) pages.push(`${d}/${e.name}`);
    }
  };
  walk('docs');
  return pages;
}

// The anchors GitHub gives a page's headings.
function anchors(markdown) {
  const out = new Set();
  const seen = new Map();
  let fenced = false;
  for (const line of markdown.split('\n')) {
    if (/^```/.test(line)) fenced = !fenced;
    const h = !fenced && /^#{1,6} (.*)$/.exec(line);
    if (!h) continue;
    let slug = h[1].trim().toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
    const n = seen.get(slug) || 0;
    seen.set(slug, n + 1);
    out.add(n ? `${slug}-${n}` : slug);
  }
  return out;
}

// [file, link] pairs whose target file or anchor does not exist.
function brokenLinks() {
  const broken = [];
  for (const file of markdownPages()) {
    const text = read(file).replace(/```[\s\S]*?```/g, '');
    for (const m of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      const link = m[1];
      if (/^[a-z]+:/.test(link)) continue;
      const [target, anchor] = link.split('#');
      const resolved = target ? path.normalize(path.join(path.dirname(file), target)) : file;
      if (!fs.existsSync(page(resolved))) {
        broken.push(`${file}: ${link}`);
        continue;
      }
      if (anchor && resolved.endsWith('.md') && !anchors(read(resolved)).has(anchor)) broken.push(`${file}: ${link}`);
    }
  }
  return broken;
}

async function main() {
  const report = new Report();
  const binary = path.resolve(process.argv[2] || path.join(root, 'build', 'quarrow'));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrow-docs-'));
  const env = process.env;

  await report.run('every link between the pages finds its page and heading', async () => {
    assert.deepEqual(brokenLinks(), []);
  });

  // The walk-through, on a fresh demo database.
  await report.run('the walk-through prints what the pages show', async () => {
    const blocks = WALKTHROUGH.flatMap(markedBlocks).filter((b) => b.kind === 'walkthrough');
    assert.ok(blocks.length >= 4, `only ${blocks.length} walkthrough blocks`);
    const dbPath = path.join(tmp, 'demo.db');
    execFileSync('sqlite3', [dbPath], { input: read('scripts/demo.sql') });
    const port = await freePort();
    const server = new Server({ binary, dir: tmp, port, dbPath, user: 'demo', password: 'demo-secret' });
    try {
      await server.ready();
      const script = blocks.map((b, i) => `printf '\\n@@block ${i}@@\\n'\n${b.text.replaceAll(DOC_PORT, `127.0.0.1:${port}`)}`).join('\n');
      const r = await runBash(script, { cwd: tmp, env: { PATH: env.PATH, HOME: tmp } });
      const outputs = r.out.split(/\n@@block \d+@@\n/).slice(1);
      assert.equal(outputs.length, blocks.length, `bash ended early (status ${r.code}): ${r.err}`);
      blocks.forEach((b, i) => {
        const expected = b.text.split('\n').filter((l) => l.startsWith('# ')).map((l) => l.slice(2));
        const actual = outputs[i].split('\n').filter((l) => l !== '');
        const where = `${b.file} line ${b.line}`;
        assert.equal(actual.length, expected.length, `${where}: ${actual.length} lines printed, the page shows ${expected.length}:\n${actual.join('\n')}`);
        expected.forEach((e, k) => assert.ok(lineMatches(e, actual[k]), `${where}:\n  page:    ${e}\n  printed: ${actual[k]}`));
      });
    } finally {
      await server.stop();
    }
  });

  // The input schemas and descriptions of the tools reference.
  await report.run('the tools reference shows every tool as tools/list gives it', async () => {
    const dbPath = path.join(tmp, 'tools.db');
    execFileSync('sqlite3', [dbPath], { input: 'CREATE TABLE t (id INTEGER PRIMARY KEY);' });
    const port = await freePort();
    const server = new Server({ binary, dir: tmp, port, dbPath, user: 'demo', password: 'demo-secret' });
    try {
      await server.ready();
      const r = await post(port, 'Basic ' + Buffer.from('demo:demo-secret').toString('base64'),
        { jsonrpc: '2.0', id: 1, method: 'tools/list' });
      const tools = JSON.parse(r.body).result.tools;
      const md = read('docs/reference/tools.md');
      const blocks = markedBlocks('docs/reference/tools.md').filter((b) => b.kind === 'tool');
      assert.deepEqual(blocks.map((b) => b.arg).sort(), tools.map((t) => t.name).sort());
      for (const t of tools) {
        const b = blocks.find((x) => x.arg === t.name);
        assert.deepEqual(JSON.parse(b.text), t.inputSchema, `input schema of ${t.name}`);
        assert.ok(md.includes(`> ${t.description}\n`), `the description of ${t.name} is not quoted`);
      }
    } finally {
      await server.stop();
    }
  });

  // Every URL form, against the test servers.
  for (const file of URL_PAGES) {
    for (const block of markedBlocks(file).filter((b) => b.kind === 'urls')) {
      const backend = URL_BACKENDS[block.arg];
      const urls = [...block.text.matchAll(/^DATABASE_URL='([^']*)'/gm)].map((m) => m[1]);
      const missing = backend.needs.filter((n) => !env[n]);
      if (missing.length) {
        console.log(`skip ${file} line ${block.line}: ${missing.join(', ')} not set (scripts/test-servers.sh env)`);
        continue;
      }
      for (const url of urls) {
        await report.run(`${file}: ${url}`, async () => {
          const dir = fs.mkdtempSync(path.join(tmp, 'url-'));
          execFileSync('sqlite3', [path.join(dir, 'shop.db')], { input: 'CREATE TABLE t (id INTEGER PRIMARY KEY);' });
          const mapped = backend.map(url, env, dir);
          const port = await freePort();
          const extra = backend.env ? backend.env(url, env) : {};
          const r = await start(binary, { DATABASE_URL: mapped, PORT: String(port), BASIC_AUTH_USERNAME: 'u', BASIC_AUTH_PASSWORD: 'p', ...extra }, dir);
          try {
            assert.ok(r.ready, `started as ${mapped}: status ${r.code}\n${r.stderr}`);
            const auth = 'Basic ' + Buffer.from('u:p').toString('base64');
            const init = await post(port, auth, { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'docs', version: '0' } } });
            assert.equal(init.status, 200, init.body);
            assert.equal(JSON.parse(init.body).result.serverInfo.name, 'quarrow');
            const refresh = await post(port, auth, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'db_refresh_schema', arguments: {} } });
            const result = JSON.parse(refresh.body).result;
            assert.equal(result.isError, false, `${mapped}: ${refresh.body}`);
            assert.equal(result.structuredContent.refreshed, true);
          } finally {
            await stop(r);
          }
        });
      }
    }
  }

  // The messages of the troubleshooting page.
  await report.run('every message troubleshooting.md quotes is quarrow\'s or its libraries\'', async () => {
    const held = net.createServer();
    await new Promise((resolve) => held.listen(0, '127.0.0.1', resolve));
    const takenPort = held.address().port;
    const deadPort = await freePort();
    const printed = [];
    try {
      for (const m of [...mistakes(deadPort, takenPort, tmp), ...serverMistakes(env)]) {
        const r = await start(binary, m.env, tmp, 20000);
        await stop(r);
        let text = r.stdout + r.stderr;
        if (m.port) text = text.replaceAll(String(m.port[0]), String(m.port[1]));
        printed.push(text);
      }
    } finally {
      held.close();
    }
    const known = sourceText() + '\n' + printed.join('\n');
    const messages = quotedMessages(read('docs/troubleshooting.md'));
    assert.ok(messages.length >= 10, `only ${messages.length} messages quoted`);
    const unknown = messages.filter((msg) => !msg.split('…').map((p) => p.trim()).filter((p) => p.length >= 4)
      .every((p) => known.includes(p)));
    const servers = ['QUARROW_TEST_PG_URL', 'QUARROW_TEST_PG_TLS_URL', 'QUARROW_TEST_MYSQL_URL', 'QUARROW_TEST_MYSQL_TLS_URL', 'QUARROW_TEST_TLS_DIR'];
    if (unknown.length && servers.some((n) => !env[n])) {
      console.log(`skip checking ${unknown.length} messages that only the test servers print (scripts/test-servers.sh env):\n  ${unknown.join('\n  ')}`);
      return;
    }
    assert.deepEqual(unknown, [], `quoted but neither in src/, tests/ nor printed:\n${unknown.join("\n")}\n--- printed ---\n${printed.join('\n----\n')}`);
  });

  fs.rmSync(tmp, { recursive: true, force: true });
  report.finish();
}

runMain(main);
