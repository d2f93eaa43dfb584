// Stand-in for the Host's schema script: brings the schema of the database named by
// DATABASE_URL up to date. It needs ZELK_SECRET_KEY, and keeps only its SHA-256 digest.
// Running it again is harmless. Test mode: ORVIK_STANDIN_INIT_MODE (see psql.mjs).
import { createHash } from 'node:crypto';
import { applyTestMode, requireEnv, runSql } from './psql.mjs';

if (!applyTestMode('ORVIK_STANDIN_INIT_MODE')) {
  const url = requireEnv('DATABASE_URL');
  const key = requireEnv('ZELK_SECRET_KEY');
  const digest = createHash('sha256').update(key).digest('hex');
  runSql(
    url,
    `CREATE TABLE IF NOT EXISTS orvik_host_meta (key text PRIMARY KEY, value text NOT NULL);
INSERT INTO orvik_host_meta (key, value) VALUES ('schema_version', '1'), ('zelk_key_sha256', :'digest')
  ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
`,
    { digest },
  );
  console.log('schema is current');
}
