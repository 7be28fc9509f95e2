// One session of the basic-ftp client against a test server, driven by
// test_clients_basicftp.py. Usage:
//   node basic_ftp_session.js PORT USER PASSWORD WORKDIR [SECURE CAFILE]
// WORKDIR holds up.bin (uploaded) and part.bin (a prefix of the server's
// data.bin, completed with startAt). SECURE is basic-ftp's option: "true"
// (explicit TLS) or "implicit", with the server's certificate checked
// against CAFILE alone. Prints one JSON object with what the client saw;
// any failure ends the process with status 1.
'use strict';

const path = require('path');
const fs = require('fs');
const ftp = require('basic-ftp');

async function main() {
    const [port, user, password, work, secureArg, caFile] = process.argv.slice(2);
    const secure = secureArg === 'implicit' ? 'implicit' : secureArg === 'true';
    const secureOptions = caFile ? {ca: fs.readFileSync(caFile)} : undefined;
    const client = new ftp.Client(20000);
    const seen = {};
    try {
        await client.access({host: '127.0.0.1', port: Number(port), user, password, secure,
                             secureOptions});
        seen.secure = client.ftp.socket.encrypted === true;
        const entry = (e) => ({name: e.name, size: e.size, dir: e.isDirectory,
                               modified: e.modifiedAt ? e.modifiedAt.toISOString() : null,
                               mode: e.permissions ? [e.permissions.user, e.permissions.group,
                                                      e.permissions.world] : null});
        seen.list = (await client.list()).map(entry);
        seen.listSub = (await client.list('sub')).map(entry);

        await client.uploadFrom(path.join(work, 'up.bin'), 'up.bin');
        await client.downloadTo(path.join(work, 'down.bin'), 'data.bin');
        // Resume: the local file holds the first bytes; startAt asks for
        // the rest with REST and appends it.
        const have = fs.statSync(path.join(work, 'part.bin')).size;
        await client.downloadTo(fs.createWriteStream(path.join(work, 'part.bin'), {flags: 'a'}),
                                'data.bin', have);

        await client.ensureDir('made/deeper/still');
        seen.pwdAfterEnsure = await client.pwd();
        await client.uploadFrom(path.join(work, 'up.bin'), 'inside.bin');
        await client.cd('/');

        await client.rename('up.bin', 'made/renamed.bin');
        seen.size = await client.size('made/renamed.bin');
        seen.lastMod = (await client.lastMod('data.bin')).toISOString();
        await client.remove('made/deeper/still/inside.bin');
        seen.afterRemove = (await client.list('made/deeper/still')).map(entry);
        await client.removeDir('made/deeper');
        seen.final = (await client.list('made')).map(entry);
    } finally {
        client.close();
    }
    process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
    process.stderr.write(String(err && err.stack || err) + '\n');
    process.exit(1);
});
