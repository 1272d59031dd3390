// An independent client of the control schema: another gRPC stack (grpc-js) reading the
// project's control.proto at run time, and node's own Ed25519. It makes the device's identity
// calls and a password sign-in, and prints what it got as one JSON object on standard output.
//
//   node client.mjs ADDRESS PROTO_DIR CHALLENGE_TAG USER PASSWORD [CA_FILE]
//
// CA_FILE given: TLS trusting that CA; otherwise plain. Exits 0 when every call was made (the
// caller judges the answers), 1 on a failure to make them.
import { readFileSync } from 'node:fs';
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import path from 'node:path';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const [address, protoDir, challengeTag, user, password, caFile] = process.argv.slice(2);
const definition = protoLoader.loadSync(path.join(protoDir, 'control.proto'), {
  keepCase: true,
  longs: String,
  defaults: true,
  includeDirs: [protoDir],
});
const v1 = grpc.loadPackageDefinition(definition).movra.control.v1;
const creds = caFile
  ? grpc.credentials.createSsl(readFileSync(caFile))
  : grpc.credentials.createInsecure();
const identity = new v1.Identity(address, creds);
const management = new v1.Management(address, creds);

function call(client, method, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve) => {
    const deadline = new Date(Date.now() + 5000);
    client[method](request, metadata, { deadline }, (err, reply) => {
      resolve(err ? { code: err.code, message: err.details } : { code: 0, reply });
    });
  });
}

// Length-prefixed (32-bit big-endian) fields after the tag, as the device signs them.
function challengeMessage(tag, fields) {
  const parts = [Buffer.from(tag, 'utf8')];
  for (const f of fields) {
    const bytes = Buffer.isBuffer(f) ? f : Buffer.from(f, 'utf8');
    const len = Buffer.alloc(4);
    len.writeUInt32BE(bytes.length);
    parts.push(len, bytes);
  }
  return Buffer.concat(parts);
}

async function main() {
  const out = {};
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  // The raw 32-byte key is the last 32 bytes of the SPKI encoding.
  const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const deviceUUID = randomUUID();
  const instanceID = randomUUID();

  out.unknown = await call(identity, 'AuthChallenge', {
    device_uuid: deviceUUID,
    instance_id: instanceID,
  });
  out.register = await call(identity, 'RegisterDevice', {
    device_uuid: deviceUUID,
    public_key: rawPublic,
    device_name: 'node-client',
  });
  const challenge = await call(identity, 'AuthChallenge', {
    device_uuid: deviceUUID,
    instance_id: instanceID,
  });
  out.challenge = {
    code: challenge.code,
    id_length: challenge.reply ? challenge.reply.id.length : 0,
    nonce_length: challenge.reply ? challenge.reply.nonce.length : 0,
  };
  if (challenge.code !== 0) throw new Error(`AuthChallenge: ${challenge.message}`);
  const { id, nonce } = challenge.reply;
  const signature = sign(
    null,
    challengeMessage(challengeTag, [deviceUUID, instanceID, id, nonce]),
    privateKey,
  );
  const credential = await call(identity, 'AuthenticateDevice', {
    device_uuid: deviceUUID,
    instance_id: instanceID,
    challenge_id: id,
    signature,
  });
  out.authenticate = { code: credential.code, message: credential.message };
  if (credential.code !== 0) throw new Error(`AuthenticateDevice: ${credential.message}`);

  const md = new grpc.Metadata();
  md.set('device-token', credential.reply.device_token);
  out.bad_login = await call(management, 'Login', { username: user, password: 'not-it' }, md);
  delete out.bad_login.reply;
  const login = await call(management, 'Login', { username: user, password }, md);
  out.login = {
    code: login.code,
    message: login.message,
    email: login.reply ? login.reply.user.email : '',
    has_access_token: Boolean(login.reply && login.reply.access_token),
  };
  if (login.code === 0) {
    const bearer = new grpc.Metadata();
    bearer.set('device-token', credential.reply.device_token);
    bearer.set('authorization', `Bearer ${login.reply.access_token}`);
    const info = await call(management, 'GetUserInfo', {}, bearer);
    out.user_info = { code: info.code, username: info.reply ? info.reply.username : '' };
  }
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

main()
  .then(() => process.exit(0))
  .catch((e) => {
    process.stderr.write(`node client: ${e.message}\n`);
    process.exit(1);
  });
