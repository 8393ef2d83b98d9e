// Another computer on a lab network, for the browser tests: a network namespace joined to this
// computer by a veth pair, on a /24 of its own, with Chromium run inside it.
//
//   const lab = await makeLabNetwork();
//   lab.hostAddress   '10.X.Y.1': this computer on that network; a service listening on 0.0.0.0
//                     is reached there
//   lab.sideAddress   '10.X.Y.3': a second address of this computer on it, for a server that
//                     should look like yet another computer
//   lab.guestAddress  '10.X.Y.2': the other computer, the client address the service sees
//   lab.subnet        '10.X.Y.0/24' (for local_networks)
//   lab.chromium      an executable that runs Chromium inside the namespace: Playwright's
//                     executablePath (chromium.launch or harness openBrowser's chromium option)
//   await lab.exec('curl', ['-s', url])   a command inside the namespace: {stdout, stderr}
//   await lab.remove()                    deletes the namespace, the veth pair and the wrapper
//
//   labNetworkUnavailable()   why no lab network can be made here (a skip reason), or null
//   servePages(address, page) a small HTTP server on address (a free port) answering each
//                             request with page(url) as HTML: {url, port, close()}
//
// The subnet comes from the process id, so that test files run at the same time never share one,
// and one in use on this computer is passed over.

import { execFile, execFileSync } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const IP = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((candidate) => {
    try {
        accessSync(candidate, constants.X_OK);
        return true;
    } catch {
        return false;
    }
});

/** Why no lab network can be made on this machine, or null. */
export function labNetworkUnavailable() {
    if (process.getuid?.() !== 0) return 'network namespaces need root';
    if (!IP) return "the 'ip' command (iproute2) is missing";
    return null;
}

// Namespaces this process made and has not removed yet: deleted at exit if a test forgot.
const made = new Set();
process.on('exit', () => {
    for (const ns of made) {
        try {
            execFileSync(IP, ['netns', 'delete', ns], { stdio: 'ignore' });
        } catch {
            // Already gone.
        }
    }
});

let counter = 0;

async function subnetInUse(prefix) {
    const { stdout: addresses } = await run(IP, ['-o', '-4', 'addr', 'show']);
    const { stdout: routes } = await run(IP, ['-4', 'route', 'show', 'table', 'all']);
    return addresses.includes(` ${prefix}.`) || routes.split('\n').some((l) => l.startsWith(`${prefix}.`));
}

/**
 * Makes the namespace and its link. chromiumPath: the Chromium the wrapper runs
 * (QEL_CHROMIUM or /usr/bin/chromium).
 */
export async function makeLabNetwork({ chromiumPath = process.env.QEL_CHROMIUM ?? '/usr/bin/chromium' } = {}) {
    const reason = labNetworkUnavailable();
    if (reason) throw new Error(reason);
    let prefix;
    let tag;
    for (;;) {
        const n = counter++;
        if (n >= 4) throw new Error('no free 10.X.Y.0/24 subnet for this process');
        // 14 bits of the pid and 2 of the count: 10.X.Y with X, Y from 0 to 255.
        const value = ((process.pid & 0x3fff) << 2) | n;
        prefix = `10.${value >> 8}.${value & 0xff}`;
        tag = `${process.pid}${'abcd'[n]}`;
        if (!(await subnetInUse(prefix))) break;
    }
    const ns = `qel-lab-${tag}`;
    // Interface names have at most 15 characters: 'qh' + 7 digits of pid + letter.
    const hostLink = `qh${tag}`;
    const guestLink = `qg${tag}`;
    const lab = {
        ns,
        subnet: `${prefix}.0/24`,
        hostAddress: `${prefix}.1`,
        guestAddress: `${prefix}.2`,
        sideAddress: `${prefix}.3`,
    };
    const ip = (...args) => run(IP, args);
    await ip('netns', 'add', ns);
    made.add(ns);
    let folder = null;
    try {
        await ip('link', 'add', hostLink, 'type', 'veth', 'peer', 'name', guestLink);
        await ip('link', 'set', guestLink, 'netns', ns);
        await ip('addr', 'add', `${lab.hostAddress}/24`, 'dev', hostLink);
        await ip('addr', 'add', `${lab.sideAddress}/24`, 'dev', hostLink);
        await ip('link', 'set', hostLink, 'up');
        await ip('-n', ns, 'addr', 'add', `${lab.guestAddress}/24`, 'dev', guestLink);
        await ip('-n', ns, 'link', 'set', guestLink, 'up');
        await ip('-n', ns, 'link', 'set', 'lo', 'up');
        folder = await mkdtemp(path.join(os.tmpdir(), 'qel-lab-'));
        lab.chromium = path.join(folder, 'chromium-in-lab');
        // exec all the way down, so the process Playwright started is Chromium itself.
        await writeFile(lab.chromium, `#!/bin/sh\nexec ${IP} netns exec ${ns} ${chromiumPath} "$@"\n`);
        await chmod(lab.chromium, 0o755);
    } catch (error) {
        await ip('netns', 'delete', ns).catch(() => {});
        made.delete(ns);
        if (folder) await rm(folder, { recursive: true, force: true });
        throw error;
    }
    lab.exec = (command, args = []) => run(IP, ['netns', 'exec', ns, command, ...args]);
    lab.remove = async () => {
        if (!made.has(ns)) return;
        // Deleting the namespace deletes its end of the pair, and with it the other end.
        await ip('netns', 'delete', ns);
        made.delete(ns);
        await ip('link', 'delete', hostLink).catch(() => {});
        await rm(folder, { recursive: true, force: true });
    };
    return lab;
}

/** An HTTP server on address and a free port; each request is answered with page(url) as HTML. */
export async function servePages(address, page) {
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, `http://${req.headers.host ?? address}`);
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
        res.end(page(url));
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, address, resolve);
    });
    const { port } = server.address();
    return {
        port,
        url: `http://${address}:${port}`,
        close: () =>
            new Promise((resolve) => {
                server.closeAllConnections();
                server.close(resolve);
            }),
    };
}
