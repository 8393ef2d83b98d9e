// Runs the real service, the simulated sensor and headless Chromium for the browser tests.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, symlink, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(repoRoot, process.env.QEL_BUILD_DIR ?? 'build');

const CHROMIUM_ARGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls check() until it returns a truthy value; fails with message after timeoutMs. */
export async function waitUntil(check, { timeoutMs = 15000, message = 'condition' } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            const value = await check();
            if (value) return value;
        } catch (error) {
            last = error;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out waiting for ${message}${last ? `: ${last.message}` : ''}`);
        }
        await sleep(100);
    }
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.unref();
        server.on('error', reject);
        // On every address, as the service listens: a port free on loopback alone may not be.
        server.listen(0, () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// Keeps a child's output (so its pipes never fill up) as lines.
function collectLines(stream, lines, onLine = () => {}) {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
        rest += chunk;
        let end;
        while ((end = rest.indexOf('\n')) >= 0) {
            const line = rest.slice(0, end);
            rest = rest.slice(end + 1);
            lines.push(line);
            onLine(line);
        }
    });
}

function stopChild(child) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        child.once('exit', () => {
            clearTimeout(timer);
            resolve();
        });
        child.kill('SIGTERM');
    });
}

/**
 * Starts qel-sensors in a fresh working folder that links to the repository's static folder.
 * baudRate: written to qel.properties so connects skip the rate detection (null to detect).
 * env: more environment for the service, such as {TZ: 'UTC'}.
 * autoConnect: let the service connect by itself at start and after a loss. Off by default: a
 * test's pseudo-terminal path is reused by other programs once it is gone, and a service that
 * reconnects to it would read another test's line.
 * properties: more lines for qel.properties, such as {local_networks: '10.1.2.0/24'}.
 * answerWithinMs: how long the service may take to answer at start (a history file of a year of
 * records is read for a while).
 */
export async function startService({
    baudRate = 9600,
    dir = null,
    port = null,
    env = {},
    autoConnect = false,
    properties = {},
    answerWithinMs = 15000,
} = {}) {
    const workDir = dir ?? (await mkdtemp(path.join(os.tmpdir(), 'qel-ui-')));
    const listenPort = port ?? (await freePort());
    if (!dir) await symlink(path.join(repoRoot, 'static'), path.join(workDir, 'static'));
    await writeFile(
        path.join(workDir, 'qel.properties'),
        `listen_port=${listenPort}\nauto_connect=${autoConnect}\n${baudRate ? `baud_rate=${baudRate}\n` : ''}` +
            Object.entries(properties)
                .map(([key, value]) => `${key}=${value}\n`)
                .join(''),
    );
    const child = spawn(path.join(buildDir, 'qel-sensors'), ['-nobrowser'], {
        cwd: workDir,
        env: { ...process.env, ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    const log = [];
    collectLines(child.stdout, log);
    collectLines(child.stderr, log);
    const url = `http://127.0.0.1:${listenPort}`;
    await waitUntil(
        async () => {
            if (child.exitCode !== null) throw new Error(`service exited: ${log.join('\n')}`);
            return (await fetch(`${url}/health`)).ok;
        },
        { timeoutMs: answerWithinMs, message: 'the service to answer' },
    );
    return {
        url,
        port: listenPort,
        dir: workDir,
        log,
        stop: () => stopChild(child),
        remove: () => rm(workDir, { recursive: true, force: true }),
    };
}

/** Starts the simulated sensor; resolves once it printed its pty path. */
export async function startSimulator(args = ['--baud', '9600', '--period-ms', '500']) {
    const child = spawn(path.join(buildDir, 'qel-sensor-sim'), args, {
        stdio: ['pipe', 'pipe', 'pipe'],
    });
    const lines = [];
    const errors = [];
    collectLines(child.stdout, lines);
    collectLines(child.stderr, errors);
    const port = await waitUntil(() => lines[0], { message: 'the simulator to print its port' });
    return {
        port,
        /** Lines the sensor heard, without the RX prefix and time: ['version\\r', 'start\\r'] */
        heard: () =>
            lines
                .filter((l) => l.startsWith('RX '))
                .map((l) => l.replace(/^RX \d+ /, '')),
        send: (command) => child.stdin.write(`${command}\n`),
        stop: () => stopChild(child),
    };
}

/**
 * Headless Chromium with a fresh profile; records page errors and requests to other hosts.
 * timezoneId: the browser's own zone, such as 'America/New_York' (the machine's by default).
 * locale: the browser's language and number format, such as 'de-DE'.
 * chromium: the executable to run, such as a lab network's (lab_network.mjs) to browse from
 * another computer.
 */
export async function openBrowser(baseUrl, { timezoneId, locale, chromium: executable } = {}) {
    const profile = await mkdtemp(path.join(os.tmpdir(), 'qel-ui-profile-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: executable ?? process.env.QEL_CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        args: CHROMIUM_ARGS,
        viewport: { width: 1440, height: 1000 },
        acceptDownloads: true,
        ...(timezoneId ? { timezoneId } : {}),
        ...(locale ? { locale } : {}),
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    const foreign = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
        // Failed API requests are logged by the browser itself; the page reports those.
        if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) {
            problems.push(`console error: ${message.text()}`);
        }
    });
    page.on('request', (request) => {
        const url = request.url();
        if (!url.startsWith(baseUrl) && !/^(blob|data):/.test(url)) foreign.push(url);
    });
    return {
        context,
        page,
        problems,
        foreign,
        close: async () => {
            await context.close();
            await rm(profile, { recursive: true, force: true });
        },
    };
}

const AXE = path.join(repoRoot, 'node_modules/axe-core/axe.min.js');

/**
 * The serious and critical accessibility faults axe-core finds on the page as it is now; rules:
 * only those axe-core rules (all by default).
 */
/** Connects the page to the simulated sensor's port through its Connection card, as a user does. */
export async function connectInPage(page, port) {
    await page.getByLabel('Port', { exact: true }).fill(port);
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await waitUntil(async () => (await page.locator('#connection-state').innerText()) === `Connected to ${port}`, {
        timeoutMs: 30000,
        message: 'the connection',
    });
}

export async function seriousAxeViolations(page, rules = null) {
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: AXE });
    const violations = await page.evaluate(async (only) => {
        const options = { resultTypes: ['violations'], ...(only ? { runOnly: { type: 'rule', values: only } } : {}) };
        const result = await window.axe.run(document, options);
        return result.violations.map((v) => ({
            id: v.id,
            impact: v.impact,
            targets: v.nodes.map((n) => n.target.join(' ')),
        }));
    }, rules);
    return violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.targets.join(', ')}`);
}

/** Answers the page's "/health" from the real service, changed by change(json). */
export function routeHealth(page, change) {
    return page.route('**/health', async (route) => {
        try {
            const response = await route.fetch();
            return await route.fulfill({ response, json: change(await response.json()) });
        } catch {
            // The page or the service went away meanwhile: nothing to answer.
        }
    });
}

/** The scan line and where it comes from ('Idle | said by the sensor at 04:01 UTC'), read at once
 * so both come from the same reply. */
export function scanShown(page) {
    return page.evaluate(() => ['scan-state', 'scan-source'].map((id) => document.getElementById(id).innerText).join(' | '));
}

// The looks every state of the page is checked in: a phone and a desktop, light and dark. Dark
// changes only the colours (the style sheet swaps its colour variables), so there the rules that
// judge colours are enough.
const LOOKS = [360, 1280].flatMap((width) => ['light', 'dark'].map((colorScheme) => ({ width, colorScheme })));
const COLOUR_RULES = ['color-contrast', 'link-in-text-block'];

/**
 * What is wrong with the page as it is now in every look (360 and 1280 px wide, light and
 * dark): the serious and critical faults axe-core finds, and a page wider than the window (a
 * horizontal scroll). [] when nothing is. The window's size and the colour scheme are put back.
 */
export async function faultsInEveryLook(page) {
    const viewport = page.viewportSize();
    const faults = [];
    for (const { width, colorScheme } of LOOKS) {
        if (page.viewportSize().width !== width) await page.setViewportSize({ width, height: 800 });
        await page.emulateMedia({ colorScheme });
        // The chart takes its new width at the next frame.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const look = `${width} px, ${colorScheme}`;
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        if (wide > width) faults.push(`${look}: the page is ${wide} px wide`);
        const rules = colorScheme === 'dark' ? COLOUR_RULES : null;
        for (const fault of await seriousAxeViolations(page, rules)) faults.push(`${look}: ${fault}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize(viewport);
    return faults;
}

/**
 * The simulated sensor, the service and a browser on its page, for a file's tests:
 * {sim, service, browser, page, stop()}. browserOptions as openBrowser takes them.
 */
export async function startBench(browserOptions = {}) {
    const sim = await startSimulator();
    const service = await startService();
    const browser = await openBrowser(service.url, browserOptions);
    await browser.page.goto(service.url);
    return {
        sim,
        service,
        browser,
        page: browser.page,
        stop: async () => {
            await browser.close();
            await service.stop();
            await service.remove();
            await sim.stop();
        },
    };
}
