// What the client tests share: a quarrow process on a free loopback port with
// a fixed account, a SQLite fixture made with the sqlite3 tool, and the
// "name ok / FAIL" reporting that ends with "clients: N passed, M failed".

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The quarrow binary: first argument, QUARROW_BINARY, or build/quarrow.
export function quarrowBinary() {
  return path.resolve(
    process.argv[2] || process.env.QUARROW_BINARY || path.join(here, '..', '..', 'build', 'quarrow'));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function basicAuth(user, password) {
  return 'Basic ' + Buffer.from(`${user}:${password}`, 'utf8').toString('base64');
}

// A temporary folder holding `fixture.db`, made from `sql`.
export function makeFixture(sql) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrow-clients-'));
  const dbPath = path.join(dir, 'fixture.db');
  execFileSync('sqlite3', [dbPath], { input: sql });
  return { dir, dbPath };
}

export class Server {
  constructor({ binary, dir, port, dbPath, user, password }) {
    this.port = port;
    this.stdout = '';
    this.stderr = '';
    const env = {
      PATH: process.env.PATH,
      DATABASE_URL: `sqlite://${dbPath}`,
      HOST: '127.0.0.1',
      PORT: String(port),
      BASIC_AUTH_USERNAME: user,
      BASIC_AUTH_PASSWORD: password,
      LOG_LEVEL: process.env.QUARROW_TEST_LOG_LEVEL || 'info',
      NO_COLOR: '1',
    };
    // The working directory is the fixture's own, so no stray .env is picked up.
    this.proc = spawn(binary, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.proc.on('error', (e) => { this.stderr += `spawn failed: ${e.message}\n`; });
  }

  async ready(deadlineMs = 15000) {
    const t0 = Date.now();
    let exit = null;
    this.exited.then((e) => { exit = e; });
    while (Date.now() - t0 < deadlineMs) {
      if (exit) throw new Error(`quarrow exited early (${JSON.stringify(exit)}):\n${this.stderr}`);
      if (this.stdout.includes('quarrow listening')) {
        try {
          const r = await fetch(`http://127.0.0.1:${this.port}/health`);
          if (r.status === 200 && (await r.text()) === 'ok') return;
        } catch { /* not accepting yet */ }
      }
      await sleep(50);
    }
    throw new Error(`quarrow did not become ready\nstdout:\n${this.stdout}\nstderr:\n${this.stderr}`);
  }

  async stop(deadlineMs = 15000) {
    this.proc.kill('SIGINT');
    const timer = sleep(deadlineMs).then(() => 'timeout');
    const r = await Promise.race([this.exited, timer]);
    if (r === 'timeout') {
      this.proc.kill('SIGKILL');
      throw new Error('quarrow did not exit within 15 s of SIGINT');
    }
    return r;
  }

  // The server's output, for a failure report: all of it at QUARROW_TEST_LOG_LEVEL,
  // otherwise the tail of standard output.
  dump() {
    const out = process.env.QUARROW_TEST_LOG_LEVEL ? this.stdout : this.stdout.slice(-4000);
    return `--- server stderr ---\n${this.stderr}--- server stdout ---\n${out}`;
  }
}

// Collects "ok   name" / "FAIL name" lines.
export class Report {
  passed = 0;
  failed = 0;

  record(name, err) {
    if (err) {
      this.failed += 1;
      console.log(`FAIL ${name}\n  ${String(err && err.stack || err).split('\n').join('\n  ')}`);
    } else {
      this.passed += 1;
      console.log(`ok   ${name}`);
    }
  }

  async run(name, fn) {
    try { await fn(); this.record(name); } catch (e) { this.record(name, e); }
  }

  finish() {
    console.log(`clients: ${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed ? 1 : 0);
  }
}

// Runs a test's main(); a failure outside any case still ends in the closing
// line that CTest reads, and a non-zero status.
export function runMain(main) {
  main().catch((e) => {
    console.log(`FAIL ${e && e.stack || e}`);
    console.log('clients: 0 passed, 1 failed');
    process.exit(1);
  });
}
