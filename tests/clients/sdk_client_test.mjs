// Interoperability test: the official MCP TypeScript SDK client talks to a
// real quarrow process over Streamable HTTP with Basic authentication.
//
//   node sdk_client_test.mjs [path/to/quarrow]     (or QUARROW_BINARY=...)
//   QUARROW_TEST_LOG_LEVEL=debug shows the server's request trace afterwards.
//
// Creates a SQLite fixture with the sqlite3 command-line tool, starts quarrow on
// a free loopback port, runs every tool through the SDK, then stops the server
// with SIGINT and expects exit status 0. Ends with "clients: N passed, M failed".

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Report, Server, basicAuth, freePort, makeFixture, quarrowBinary, runMain, sleep } from './harness.mjs';

const binary = quarrowBinary();
const USER = 'sdk-client';
const PASSWORD = 'pa:ss wörd';
const CALL_TIMEOUT = { timeout: 15000 };

const FIXTURE_SQL = `
CREATE TABLE items (
  id     INTEGER PRIMARY KEY,
  name   TEXT NOT NULL,
  price  REAL,
  active BOOLEAN NOT NULL DEFAULT 1,
  data   BLOB,
  meta   JSON
);
CREATE TABLE notes (
  id      INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  body    TEXT NOT NULL UNIQUE
);
INSERT INTO items (id, name, price, active, data, meta) VALUES
  (1, 'anvil',  12.5, 1, X'00FF10',   '{"w":30,"tags":["iron"]}'),
  (2, 'bucket', 3.5,  0, NULL,        NULL),
  (3, 'chisel', 7.25, 1, X'',         '[1,2]'),
  (4, 'drill',  NULL, 0, X'DEADBEEF', 'not json');
INSERT INTO notes (id, item_id, body) VALUES (1, 1, 'heavy');
`;

// ---------------------------------------------------------------------------
// Small helpers

// Object keys as the server writes them: ascending byte order, at every level.
function assertSortedKeys(value, where = '$') {
  if (Array.isArray(value)) {
    value.forEach((v, i) => assertSortedKeys(v, `${where}[${i}]`));
  } else if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value);
    const sorted = [...keys].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : Buffer.from(a) > Buffer.from(b) ? 1 : 0));
    assert.deepEqual(keys, sorted, `keys of ${where} are not in ascending order`);
    for (const k of keys) assertSortedKeys(value[k], `${where}.${k}`);
  }
}

// Checks the MCP tool-result shape and returns its structured content.
function unwrap(result, { isError }) {
  assert.deepEqual(Object.keys(result).sort(), ['content', 'isError', 'structuredContent']);
  assert.equal(result.isError, isError, `isError: ${JSON.stringify(result)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  const text = result.content[0].text;
  // The text is the same value, pretty-printed with two-space indentation.
  assert.deepEqual(JSON.parse(text), result.structuredContent, 'text and structuredContent differ');
  if (text !== '{}' && text !== '[]') assert.match(text, /^\{\n  "/, 'text is not pretty-printed');
  assertSortedKeys(result.structuredContent);
  return result.structuredContent;
}

// ---------------------------------------------------------------------------

function connectClient(port, user, password) {
  const auth = basicAuth(user, password);
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: auth } },
  });
  const client = new Client({ name: 'quarrow-sdk-test', version: '1.0.0' });
  return { client, transport };
}

// ---------------------------------------------------------------------------
// The cases

const EXPECTED_TOOLS = [
  'db_list_schemas', 'db_list_tables', 'db_describe_table', 'db_refresh_schema',
  'db_select', 'db_insert', 'db_update', 'db_delete', 'db_transaction',
];

const ITEM_COLUMNS = [
  { data_type: 'INTEGER', name: 'id', native_type: 'INTEGER', nullable: true, primary_key: true },
  { data_type: 'TEXT', name: 'name', native_type: 'TEXT', nullable: false, primary_key: false },
  { data_type: 'REAL', name: 'price', native_type: 'REAL', nullable: true, primary_key: false },
  { data_type: 'BOOLEAN', name: 'active', native_type: 'BOOLEAN', nullable: false, primary_key: false },
  { data_type: 'BLOB', name: 'data', native_type: 'BLOB', nullable: true, primary_key: false },
  { data_type: 'JSON', name: 'meta', native_type: 'JSON', nullable: true, primary_key: false },
];

function buildCases(ctx) {
  const call = async (name, args, isError = false) =>
    unwrap(await ctx.client.callTool({ name, arguments: args }, undefined, CALL_TIMEOUT), { isError });
  const rowsOf = async (filters) =>
    (await call('db_select', { schema: 'main', table: 'items', filters, order_by: [{ column: 'id' }] })).rows;

  return [
    ['initialize, server info and ping', async () => {
      assert.deepEqual(ctx.client.getServerVersion(), { name: 'quarrow', version: '0.1.0' });
      assert.deepEqual(ctx.client.getServerCapabilities(), { tools: { listChanged: false } });
      // The server echoes the version the client asked for.
      assert.equal(ctx.transport.protocolVersion, '2025-11-25');
      assert.deepEqual(await ctx.client.ping(CALL_TIMEOUT), {});
    }],

    ['methods the server does not offer fail with -32601', async () => {
      // Hosts probe resources and prompts; the server has only tools.
      await assert.rejects(ctx.client.listResources(undefined, CALL_TIMEOUT), (e) => {
        assert.equal(e.code, -32601, String(e));
        assert.match(e.message, /method not found: resources\/list/);
        return true;
      });
      await assert.rejects(ctx.client.listPrompts(undefined, CALL_TIMEOUT), (e) => e.code === -32601);
    }],

    ['wrong password is refused with 401', async () => {
      const { client, transport } = connectClient(ctx.port, USER, PASSWORD + 'x');
      await assert.rejects(client.connect(transport, CALL_TIMEOUT), (e) => {
        assert.equal(e.code, 401, `expected a 401, got ${e}`);
        return true;
      });
      await client.close().catch(() => {});
    }],

    ['tools/list: nine tools in their fixed order', async () => {
      const { tools } = await ctx.client.listTools(undefined, CALL_TIMEOUT);
      assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
      for (const t of tools) {
        assert.deepEqual(Object.keys(t).sort(), ['description', 'inputSchema', 'name'], t.name);
        assert.equal(t.inputSchema.type, 'object', t.name);
      }
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      assert.deepEqual(byName.db_select.inputSchema.required, ['schema', 'table']);
      assert.deepEqual(byName.db_select.inputSchema.properties.limit, { maximum: 1000, minimum: 1, type: 'integer' });
      assert.deepEqual(byName.db_insert.inputSchema.oneOf, [{ required: ['values'] }, { required: ['rows'] }]);
      assert.deepEqual(byName.db_transaction.inputSchema.required, ['operations']);
      assert.equal(byName.db_delete.description,
        'Delete rows matching advanced filters. Empty filters require allow_all=true.');
    }],

    ['db_list_schemas and db_list_tables', async () => {
      assert.deepEqual(await call('db_list_schemas', {}), { schemas: ['main'] });
      const all = { tables: [{ name: 'items', schema: 'main' }, { name: 'notes', schema: 'main' }] };
      assert.deepEqual(await call('db_list_tables', {}), all);
      assert.deepEqual(await call('db_list_tables', { schema: 'main' }), all);
      assert.deepEqual(await call('db_list_tables', { schema: 'other' }), { tables: [] });
    }],

    ['db_describe_table', async () => {
      assert.deepEqual(await call('db_describe_table', { schema: 'main', table: 'items' }),
        { columns: ITEM_COLUMNS, name: 'items', schema: 'main' });
    }],

    ['db_refresh_schema picks up a table created behind the server', async () => {
      const unknown = 'unknown table main.tags; call db_refresh_schema if it was created recently';
      assert.deepEqual(await call('db_describe_table', { schema: 'main', table: 'tags' }, true), { error: unknown });
      execFileSync('sqlite3', [ctx.dbPath, 'CREATE TABLE tags (label TEXT PRIMARY KEY NOT NULL);']);
      assert.deepEqual(await call('db_refresh_schema', {}), { refreshed: true, table_count: 3 });
      assert.deepEqual(await call('db_describe_table', { schema: 'main', table: 'tags' }), {
        columns: [{ data_type: 'TEXT', name: 'label', native_type: 'TEXT', nullable: false, primary_key: true }],
        name: 'tags', schema: 'main',
      });
    }],

    ['db_select: typed values, filters, order_by, limit and columns', async () => {
      assert.deepEqual(await call('db_select', { schema: 'main', table: 'items', order_by: [{ column: 'id' }] }), {
        count: 4,
        rows: [
          { active: true, data: 'AP8Q', id: 1, meta: { tags: ['iron'], w: 30 }, name: 'anvil', price: 12.5 },
          { active: false, data: null, id: 2, meta: null, name: 'bucket', price: 3.5 },
          { active: true, data: '', id: 3, meta: [1, 2], name: 'chisel', price: 7.25 },
          { active: false, data: '3q2+7w==', id: 4, meta: 'not json', name: 'drill', price: null },
        ],
      });
      assert.deepEqual(await call('db_select', {
        schema: 'main', table: 'items', columns: ['name', 'id', 'name'],
        filters: { active: true, price: { gte: 5 } },
        order_by: [{ column: 'price', direction: 'desc' }], limit: 1,
      }), { count: 1, rows: [{ id: 1, name: 'anvil' }] });
      assert.deepEqual(await call('db_select', {
        schema: 'main', table: 'items', columns: ['id'],
        filters: { id: { in: [2, 3, 4] }, name: { like: '%i%' }, price: { is_null: false } },
        order_by: [{ column: 'id', direction: 'asc' }], limit: 10, offset: 0,
      }), { count: 1, rows: [{ id: 3 }] });
      assert.deepEqual(await call('db_select', {
        schema: 'main', table: 'items', columns: ['id'], filters: { price: null }, offset: 0,
      }), { count: 1, rows: [{ id: 4 }] });
    }],

    ['db_insert: one row with values, two rows with rows', async () => {
      assert.deepEqual(await call('db_insert', {
        schema: 'main', table: 'items',
        values: { name: 'eraser', price: 1.5, active: false, meta: { b: 2, a: [1, 'x'] } },
      }), {
        rows: [{ active: false, data: null, id: 5, meta: { a: [1, 'x'], b: 2 }, name: 'eraser', price: 1.5 }],
        rows_affected: 1,
      });
      assert.deepEqual(await call('db_insert', {
        schema: 'main', table: 'items',
        rows: [{ id: 10, name: 'file', price: 2.25 }, { price: null, name: 'gauge', id: 11 }],
      }), {
        rows: [
          { active: true, data: null, id: 10, meta: null, name: 'file', price: 2.25 },
          { active: true, data: null, id: 11, meta: null, name: 'gauge', price: null },
        ],
        rows_affected: 2,
      });
    }],

    ['db_update: one update, then a batch', async () => {
      assert.deepEqual(await call('db_update', {
        schema: 'main', table: 'items', values: { name: 'anvil XL' }, filters: { id: 1 },
      }), { rows_affected: 1 });
      assert.deepEqual(await call('db_update', {
        schema: 'main', table: 'items',
        updates: [
          { values: { active: true }, filters: { id: { in: [2, 4] } } },
          { values: { price: 0.5 }, filters: { name: { like: 'b%' } } },
          { values: { meta: { k: 'v' } }, filters: { id: 999 } },
        ],
      }), { operations: [2, 1, 0], rows_affected: 3 });
      assert.deepEqual((await call('db_select', {
        schema: 'main', table: 'items', columns: ['active', 'id', 'name', 'price'],
        filters: { id: { lte: 4 } }, order_by: [{ column: 'id' }],
      })).rows, [
        { active: true, id: 1, name: 'anvil XL', price: 12.5 },
        { active: true, id: 2, name: 'bucket', price: 0.5 },
        { active: true, id: 3, name: 'chisel', price: 7.25 },
        { active: true, id: 4, name: 'drill', price: null },
      ]);
    }],

    ['db_delete', async () => {
      const r = await ctx.client.callTool(
        { name: 'db_delete', arguments: { schema: 'main', table: 'items', filters: { id: 11 } } },
        undefined, CALL_TIMEOUT);
      assert.deepEqual(unwrap(r, { isError: false }), { rows_affected: 1 });
      assert.equal(r.content[0].text, '{\n  "rows_affected": 1\n}');
      assert.deepEqual(await call('db_delete', { schema: 'main', table: 'items', filters: { id: 11 } }),
        { rows_affected: 0 });
      assert.deepEqual(await rowsOf({ id: 11 }), []);
    }],

    ['db_transaction commits in order, rolls back whole on a database error', async () => {
      assert.deepEqual(await call('db_transaction', {
        operations: [
          { operation: 'insert', schema: 'main', table: 'notes', values: { id: 2, item_id: 3, body: 'sharp' } },
          { operation: 'update', schema: 'main', table: 'items', values: { price: 8 }, filters: { id: 3 } },
          { operation: 'delete', schema: 'main', table: 'items', filters: { id: 10 } },
        ],
      }), { committed: true, operations: [1, 1, 1], rows_affected: 3 });
      assert.deepEqual((await call('db_select', { schema: 'main', table: 'notes', order_by: [{ column: 'id' }] })).rows, [
        { body: 'heavy', id: 1, item_id: 1 },
        { body: 'sharp', id: 2, item_id: 3 },
      ]);
      assert.equal((await rowsOf({ id: 3 }))[0].price, 8);
      assert.deepEqual(await rowsOf({ id: 10 }), []);

      // The second insert breaks the UNIQUE constraint: the update before it is undone.
      const failed = await call('db_transaction', {
        operations: [
          { operation: 'update', schema: 'main', table: 'items', values: { name: 'changed' }, filters: { id: 2 } },
          { operation: 'insert', schema: 'main', table: 'notes', rows: [{ item_id: 2, body: 'heavy' }] },
        ],
      }, true);
      assert.deepEqual(Object.keys(failed), ['error']);
      assert.match(failed.error, /^error returned from database: .*UNIQUE constraint failed: notes\.body/);
      assert.equal((await rowsOf({ id: 2 }))[0].name, 'bucket');
    }],

    ['failing tool calls come back as isError results with {"error": ...}', async () => {
      const cases = [
        ['db_nope', {}, 'unknown tool: db_nope'],
        ['db_select', { table: 'items' }, 'schema is required'],
        ['db_select', { schema: 'main', table: 'nope' },
          'unknown table main.nope; call db_refresh_schema if it was created recently'],
        ['db_select', { schema: 'main', table: 'items', filters: { colour: 'red' } }, 'unknown column colour on main.items'],
        ['db_select', { schema: 'main', table: 'items', order_by: [{ column: 'id', direction: 'DESC' }] },
          'direction must be asc or desc'],
        ['db_insert', { schema: 'main', table: 'items', rows: [] }, 'rows cannot be empty'],
        ['db_update', { schema: 'main', table: 'items', values: { name: 'x' } }, 'empty filters require allow_all=true'],
        ['db_delete', { schema: 'main', table: 'items' }, 'empty filters require allow_all=true'],
        ['db_transaction', { operations: [] }, 'operations cannot be empty'],
        ['db_transaction', { operations: [{ operation: 'INSERT', schema: 'main', table: 'notes', values: { body: 'x' } }] },
          'unsupported transaction operation INSERT'],
      ];
      for (const [name, args, message] of cases) {
        const r = await ctx.client.callTool({ name, arguments: args }, undefined, CALL_TIMEOUT);
        const where = `${name} ${JSON.stringify(args)}`;
        assert.deepEqual(unwrap(r, { isError: true }), { error: message }, where);
        assert.equal(r.content[0].text, `{\n  "error": ${JSON.stringify(message)}\n}`, where);
      }
      // Nothing was deleted by the refused calls.
      assert.equal((await call('db_select', { schema: 'main', table: 'items', columns: ['id'] })).count, 5);
    }],
  ];
}

// ---------------------------------------------------------------------------

async function main() {
  const report = new Report();
  if (!fs.existsSync(binary)) {
    report.record('quarrow binary', new Error(`not found at ${binary}`));
    report.finish();
  }

  const { dir, dbPath } = makeFixture(FIXTURE_SQL);
  const port = await freePort();
  const server = new Server({ binary, dir, port, dbPath, user: USER, password: PASSWORD });
  const transportErrors = [];
  try {
    await server.ready();
    const { client, transport } = connectClient(port, USER, PASSWORD);
    client.onerror = (e) => transportErrors.push(e);
    const ctx = { client, transport, port, dbPath };

    try {
      await client.connect(transport, CALL_TIMEOUT);
      report.record('connect with Basic auth');
    } catch (e) {
      report.record('connect with Basic auth', e);
      throw e;
    }
    for (const [name, fn] of buildCases(ctx)) await report.run(name, fn);
    // Give the standalone GET stream attempt time to settle, then close.
    await sleep(100);
    await client.close();
    await report.run('no transport errors (GET /mcp answered 405, notifications 202)', async () => {
      assert.deepEqual(transportErrors.map(String), [], 'the SDK transport reported errors');
    });
  } catch (e) {
    if (!report.failed) report.record('server start-up', e);
  } finally {
    await report.run('SIGINT shuts down with status 0', async () => {
      const { code, signal } = await server.stop();
      assert.equal(signal, null, `killed by ${signal}`);
      assert.equal(code, 0, `exit status ${code}\nstderr:\n${server.stderr}`);
      assert.match(server.stdout, /shutdown requested/);
    });
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (report.failed || process.env.QUARROW_TEST_LOG_LEVEL) console.log(server.dump());
  report.finish();
}

runMain(main);
