-- A small shop: customers, products, orders and their lines.
PRAGMA foreign_keys = ON;

CREATE TABLE customers (
  id         INTEGER PRIMARY KEY,
  email      TEXT NOT NULL UNIQUE,
  name       TEXT NOT NULL,
  country    TEXT,
  vip        BOOLEAN NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE products (
  sku         TEXT PRIMARY KEY,
  title       TEXT NOT NULL,
  price       DECIMAL(10,2) NOT NULL,
  stock       INTEGER NOT NULL DEFAULT 0,
  attributes  JSON,
  thumbnail   BLOB
);

CREATE TABLE orders (
  id          INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  status      TEXT NOT NULL DEFAULT 'new',
  placed_at   DATETIME NOT NULL,
  note        TEXT
);

CREATE TABLE order_items (
  order_id   INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  sku        TEXT NOT NULL REFERENCES products(sku),
  quantity   INTEGER NOT NULL CHECK (quantity > 0),
  unit_price DECIMAL(10,2) NOT NULL,
  PRIMARY KEY (order_id, sku)
);

CREATE VIEW order_totals AS
  SELECT order_id, SUM(quantity * unit_price) AS total FROM order_items GROUP BY order_id;

INSERT INTO customers (id, email, name, country, vip, created_at) VALUES
  (1, 'ada@example.com',    'Ada Lovelace',   'GB', 1, '2024-01-05 09:12:00'),
  (2, 'alan@example.com',   'Alan Turing',    'GB', 0, '2024-02-11 14:30:00'),
  (3, 'grace@example.com',  'Grace Hopper',   'US', 1, '2024-03-02 08:45:00'),
  (4, 'edsger@example.com', 'Edsger Dijkstra','NL', 0, '2024-04-19 17:05:00'),
  (5, 'barbara@example.com','Barbara Liskov', 'US', 0, '2024-05-23 11:20:00');

INSERT INTO products (sku, title, price, stock, attributes, thumbnail) VALUES
  ('KB-101', 'Mechanical keyboard', 89.90, 42, '{"layout":"ISO","switches":"brown"}', X'89504E47'),
  ('MS-202', 'Wireless mouse',      24.50, 120, '{"dpi":1600,"colour":"black"}', NULL),
  ('MN-303', '27-inch monitor',    279.00, 15, '{"panel":"IPS","hz":144}', NULL),
  ('CB-404', 'USB-C cable',          9.99, 300, '{"length_m":1.5}', NULL),
  ('HD-505', 'Noise-cancelling headphones', 199.00, 0, '{"anc":true}', NULL);

INSERT INTO orders (id, customer_id, status, placed_at, note) VALUES
  (1, 1, 'shipped',   '2024-06-01 10:00:00', NULL),
  (2, 2, 'paid',      '2024-06-03 12:15:00', 'gift wrap'),
  (3, 3, 'new',       '2024-06-04 16:40:00', NULL),
  (4, 1, 'cancelled', '2024-06-05 09:05:00', 'customer changed mind');

INSERT INTO order_items (order_id, sku, quantity, unit_price) VALUES
  (1, 'KB-101', 1, 89.90),
  (1, 'CB-404', 2, 9.99),
  (2, 'MN-303', 1, 279.00),
  (3, 'MS-202', 3, 24.50),
  (3, 'CB-404', 1, 9.99),
  (4, 'HD-505', 1, 199.00);
