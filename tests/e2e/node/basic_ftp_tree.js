// Whole trees with the basic-ftp client, driven by test_mirrors.py. Usage:
//   node basic_ftp_tree.js PORT USER PASSWORD ACTION LOCAL REMOTE
// ACTION is "down" (downloadToDir: REMOTE into LOCAL), "up" (uploadFromDir:
// LOCAL into REMOTE) or "remove" (removeDir of REMOTE; LOCAL unused).
// Prints the names of the remote directory's parent afterwards as JSON; any
// failure ends the process with status 1.
'use strict';

const ftp = require('basic-ftp');

async function main() {
    const [port, user, password, action, local, remote] = process.argv.slice(2);
    const client = new ftp.Client(20000);
    let names;
    try {
        await client.access({host: '127.0.0.1', port: Number(port), user, password, secure: false});
        if (action === 'down') {
            await client.downloadToDir(local, remote);
        } else if (action === 'up') {
            await client.uploadFromDir(local, remote);
        } else if (action === 'remove') {
            await client.removeDir(remote);
        } else {
            throw new Error('unknown action ' + action);
        }
        await client.cd('/');
        names = (await client.list()).map((e) => e.name).sort();
    } finally {
        client.close();
    }
    process.stdout.write(JSON.stringify(names) + '\n');
}

main().catch((err) => {
    process.stderr.write(String(err && err.stack || err) + '\n');
    process.exit(1);
});
