'use strict';
// Starts the S3 test server on a loopback address with one bucket and one
// key pair, and prints "listening <port>" once it accepts requests.
//
//   node launch.js --directory D --address 127.0.0.1 --port 0 --bucket B
//                  --credentials FILE [--key KEY.pem --cert CERT.pem]
//
// FILE holds "<access key>:<secret key>"; the server's built-in key pair
// is revoked, and signatures are always checked.

const fs = require('fs');
const S3rver = require('@20minutes/s3rver');
const AWSAccount = require('@20minutes/s3rver/lib/models/account');

function parse(argv) {
  const out = {};
  for (let i = 2; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) {
      throw new Error(`bad argument ${argv[i]}`);
    }
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const need of ['directory', 'address', 'port', 'bucket', 'credentials']) {
    if (!(need in out)) throw new Error(`--${need} is required`);
  }
  return out;
}

async function main() {
  const args = parse(process.argv);
  const pair = fs.readFileSync(args.credentials, 'utf8').trim();
  const colon = pair.indexOf(':');
  if (colon <= 0) throw new Error('credentials must be "<access key>:<secret key>"');
  AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(pair.slice(0, colon), pair.slice(colon + 1));

  const options = {
    directory: args.directory,
    address: args.address,
    port: Number(args.port),
    silent: true,
    vhostBuckets: false,
    allowMismatchedSignatures: false,
    configureBuckets: [{ name: args.bucket, configs: [] }],
  };
  if (args.key || args.cert) {
    options.key = fs.readFileSync(args.key);
    options.cert = fs.readFileSync(args.cert);
  }
  const server = new S3rver(options);
  const { port } = await server.run();
  process.stdout.write(`listening ${port}\n`);
  const stop = () => server.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
