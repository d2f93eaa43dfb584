// Stand-in for the Host's ensure-db script: creates the database TARGET_DB_NAME on the
// server named by ADMIN_DATABASE_URL (a maintenance database address) when it is missing.
// Running it again is harmless. Test mode: ORVIK_STANDIN_ENSURE_DB_MODE (see psql.mjs).
import { applyTestMode, requireEnv, runSql } from './psql.mjs';

if (!applyTestMode('ORVIK_STANDIN_ENSURE_DB_MODE')) {
  const admin = requireEnv('ADMIN_DATABASE_URL');
  const target = requireEnv('TARGET_DB_NAME');
  runSql(
    admin,
    "SELECT format('CREATE DATABASE %I', :'target') WHERE NOT EXISTS " +
      "(SELECT 1 FROM pg_database WHERE datname = :'target') \\gexec\n",
    { target },
  );
  console.log(`database ${target} is present`);
}
