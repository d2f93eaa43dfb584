// Shared by the database scripts of the Host stand-in: runs SQL through PostgreSQL's own
// command-line client, connecting with the parts of a postgres:// address. The password
// travels in the client's environment, never on its command line.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';

function findPsql() {
  if (process.env.ORVIK_STANDIN_PSQL) return process.env.ORVIK_STANDIN_PSQL;
  for (const p of ['/usr/lib/postgresql/15/bin/psql', '/usr/bin/psql']) {
    if (existsSync(p)) return p;
  }
  return 'psql';
}

// Fails the script (exit 1) with a message naming the variable when it is missing.
export function requireEnv(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`${name} is not set`);
    process.exit(1);
  }
  return v;
}

// Splits a postgres://user:password@host:port/db address into libpq's variables.
export function connectionEnv(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    console.error('database address is not a valid URL');
    process.exit(1);
  }
  if (url.protocol !== 'postgres:' && url.protocol !== 'postgresql:') {
    console.error('database address is not a postgres:// URL');
    process.exit(1);
  }
  return {
    PGHOST: url.hostname,
    PGPORT: url.port || '5432',
    PGUSER: decodeURIComponent(url.username),
    PGPASSWORD: decodeURIComponent(url.password),
    PGDATABASE: decodeURIComponent(url.pathname.replace(/^\//, '')),
    PGCONNECT_TIMEOUT: '10',
  };
}

// Runs `sql` (read from standard input by psql, so psql variables are interpolated with
// proper quoting) with the given psql variables; exits the script when psql fails. A server
// that accepts TCP connections may still be starting up or recovering: such refusals are
// retried for a while, as a client of a freshly started server has to.
export function runSql(address, sql, vars = {}) {
  const args = ['-X', '-q', '-v', 'ON_ERROR_STOP=1'];
  for (const [k, v] of Object.entries(vars)) args.push('-v', `${k}=${v}`);
  const env = { ...process.env, ...connectionEnv(address) };
  delete env.PGPASSFILE;
  delete env.PGSERVICE;
  const deadline = Date.now() + 30000;
  for (;;) {
    const r = spawnSync(findPsql(), args, { input: sql, env, stdio: ['pipe', 'inherit', 'pipe'] });
    if (r.error) {
      console.error(`cannot run psql: ${r.error.message}`);
      process.exit(1);
    }
    const stderr = r.stderr.toString();
    if (r.status === 0) {
      process.stderr.write(stderr);
      return;
    }
    const starting =
      stderr.includes('the database system is starting up') ||
      stderr.includes('the database system is not yet accepting connections');
    if (starting && Date.now() < deadline) {
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
      continue;
    }
    process.stderr.write(stderr);
    console.error(`psql failed (${r.status ?? r.signal})`);
    process.exit(1);
  }
}

// Test behaviour chosen by an inherited variable: "exit=N" ends the script with code N at
// once, "hang" never ends it.
export function applyTestMode(variable) {
  const mode = process.env[variable] || '';
  if (mode.startsWith('exit=')) {
    console.error(`${variable}: exiting with ${mode.slice(5)}`);
    process.exit(Number(mode.slice(5)));
  }
  if (mode === 'hang') {
    setInterval(() => {}, 1 << 30);
    return true;
  }
  return false;
}
