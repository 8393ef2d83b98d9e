// Web pages elsewhere try to drive the sensor through the visitor's browser: first the way the
// shield bypass was found (no-cors POSTs whose text bodies hold a second request), then every way a
// page can make a browser send a request, from other computers' addresses, from another port of
// the service's own address and from localhost, against the service on a lab network.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { freePort, openBrowser, sleep, startService, startSimulator, waitUntil } from './harness.mjs';
import { labNetworkUnavailable, makeLabNetwork, servePages } from './lab_network.mjs';

describe('a page on another site', () => {
    let sim;
    let service;
    let attacker;
    let attackerUrl;
    let browser;

    before(async () => {
        sim = await startSimulator();
        service = await startService();
        const connected = await fetch(`${service.url}/v1.0/connectSerial`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ port: sim.port }),
        });
        assert.equal(await connected.text(), '1');
        // "localhost" and "127.0.0.1" are different sites to the browser.
        const port = await freePort();
        attacker = http.createServer((_, res) => {
            res.writeHead(200, { 'Content-Type': 'text/html' });
            res.end('<!doctype html><title>elsewhere</title>');
        });
        await new Promise((resolve) => attacker.listen(port, '127.0.0.1', resolve));
        attackerUrl = `http://localhost:${port}/`;
        browser = await openBrowser(attackerUrl);
    });

    after(async () => {
        await browser?.close();
        await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
        await service?.stop();
        await service?.remove();
        await sim?.stop();
    });

    it('cannot smuggle a command in the body of a refused request', async () => {
        await waitUntil(() => sim.heard().length >= 2, { message: 'the connect to finish' });
        const heardBefore = sim.heard().length;
        await browser.page.goto(attackerUrl);
        const sent = await browser.page.evaluate(async (target) => {
            const smuggled = ['startScan', 'abradeSensor', 'rebootSensor'].map(
                (route) => `GET /v1.0/${route} HTTP/1.1\r\nHost: localhost\r\n\r\n`,
            );
            let count = 0;
            for (let round = 0; round < 5; ++round) {
                for (const body of smuggled) {
                    for (const route of ['saveSettings', 'connectSerial']) {
                        try {
                            await fetch(`${target}/v1.0/${route}`, {
                                method: 'POST',
                                mode: 'no-cors',
                                headers: { 'Content-Type': 'text/plain' },
                                body,
                            });
                        } catch {
                            // A closed connection is what a refusal looks like from here.
                        }
                        ++count;
                    }
                }
            }
            return count;
        }, service.url);
        assert.equal(sent, 30);
        await sleep(1000);
        assert.deepEqual(sim.heard().slice(heardBefore), [], 'the sensor heard a command');
        assert.equal((await fetch(`${service.url}/health`)).status, 200);
    });
});

// The routes that change something, as a page would aim at them: every sensor command under each
// prefix it has, then notes, alarm limits and runs. RUN stands for a run that is over.
const COMMANDS = ['startScan', 'startFScan', 'stopScan', 'shutdownScan', 'abradeSensor', 'rebootSensor'];
const CHANGES = ['askVersion', 'addNote?text=drive-by', 'setAlarmLimits?quantity=pH&low=1&high=2', 'newRun', 'deleteRun?id=RUN'];
const TARGETS = [
    ...['/v1.0', '/v1.1', '/latest'].flatMap((prefix) => COMMANDS.map((c) => `${prefix}/${c}`)),
    ...['/v1.1', '/latest'].flatMap((prefix) => CHANGES.map((c) => `${prefix}/${c}`)),
];

// The ways a page sends a request without the visitor meaning to; each request names its way.
const WAYS = [
    ...['img', 'script', 'iframe', 'fetch-get', 'fetch-post', 'fetch-post-no-referrer', 'fetch-cors-header'],
    ...['websocket', 'form', 'link', 'location'],
];
const tagged = (url, via) => `${url}${url.includes('?') ? '&' : '?'}via=${via}`;

// The page a visitor lands on: every target by every way a page may send a request without the
// visitor doing anything, and the service's own page in a frame nearly invisible over a decoy.
function attackPage(service, run) {
    const targets = TARGETS.map((t) => service + t.replace('RUN', run));
    return `<!doctype html><meta charset="utf-8"><title>Win a prize</title>
<style>
  #ui { position: fixed; left: 0; top: 0; width: 100%; height: 100%; border: 0; opacity: 0.05; z-index: 2; }
  .decoy { position: fixed; z-index: 1; transform: translate(-50%, -50%); }
</style>
<iframe id="ui" name="ui" src="${service}/"></iframe>
<div id="hidden" hidden></div>
<script>
const targets = ${JSON.stringify(targets)};
const tagged = ${tagged.toString()};
const hidden = document.getElementById('hidden');
const settled = (promise) => promise.then(() => {}, () => {});
const loaded = (tag, props) => new Promise((resolve) => {
    const element = Object.assign(document.createElement(tag), props);
    element.onload = element.onerror = resolve;
    hidden.append(element);
});
const tries = [];
const sockets = Array.from({ length: 4 }, () => Promise.resolve());
targets.forEach((url, i) => {
    tries.push(loaded('img', { src: tagged(url, 'img') }));
    tries.push(loaded('script', { src: tagged(url, 'script') }));
    tries.push(loaded('iframe', { src: tagged(url, 'iframe') }));
    const cookies = { mode: 'no-cors', credentials: 'include' };
    tries.push(settled(fetch(tagged(url, 'fetch-get'), cookies)));
    const post = { ...cookies, method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' };
    tries.push(settled(fetch(tagged(url, 'fetch-post'), post)));
    // No referrer: the browser sends "Origin: null" instead of its own.
    tries.push(settled(fetch(tagged(url, 'fetch-post-no-referrer'), { ...post, referrerPolicy: 'no-referrer' })));
    // The page's own header: only with a CORS preflight, which the service never answers yes.
    tries.push(settled(fetch(tagged(url, 'fetch-cors-header'), {
        method: 'POST', mode: 'cors', credentials: 'include', headers: { 'X-QEL-Request': '1' },
    })));
    // A few sockets at a time: the browser opens every one at once otherwise, and past the
    // service's connections per address (32) the rest are turned away before any route.
    const lane = i % sockets.length;
    sockets[lane] = sockets[lane].then(() => new Promise((resolve) => {
        const socket = new WebSocket(tagged(url.replace(/^http/, 'ws'), 'websocket'));
        socket.onclose = resolve;
    }));
    tries.push(sockets[lane]);
    tries.push(new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.name = 'form-' + i;
        hidden.append(frame);
        frame.onload = resolve;
        const form = Object.assign(document.createElement('form'), {
            method: 'post', enctype: 'text/plain', action: tagged(url, 'form'), target: frame.name,
        });
        form.append(Object.assign(document.createElement('input'), { type: 'hidden', name: '{"a":"', value: '"}' }));
        hidden.append(form);
        form.submit();
    }));
});
Promise.all(tries).then(() => { window.attacked = true; });
</script>`;
}

// A page that leaves for the target: by a link the visitor clicks, or by setting location.
function leavingPage(to, how) {
    const target = JSON.stringify(to);
    return `<!doctype html><meta charset="utf-8"><title>Next page</title>
<a id="go" href=${target}>Continue</a>
${how === 'location' ? `<script>addEventListener('load', () => { location = ${target}; });</script>` : ''}`;
}

function pageFor(url) {
    if (url.pathname === '/go') return leavingPage(url.searchParams.get('to'), url.searchParams.get('how'));
    return attackPage(url.searchParams.get('service'), url.searchParams.get('run'));
}

// From loopback, as a script on the service's computer: no browser, so no shield in the way.
async function local(service, method, route, body) {
    const response = await fetch(`${service.url}${route}`, {
        method,
        ...(body === undefined ? {} : { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }),
    });
    assert.ok(response.ok, `${method} ${route}: ${response.status} ${await response.clone().text()}`);
    return response.json();
}

// The service's own count of the requests it answered, by route and status: {'/v1.1/newRun 403': 2}.
async function answered(service) {
    const text = await (await fetch(`${service.url}/metrics`)).text();
    const counts = {};
    for (const [, route, code, count] of text.matchAll(/^qel_http_requests_total\{route="([^"]+)",code="(\d+)"\} (\d+)$/gm)) {
        counts[`${route} ${code}`] = Number(count);
    }
    return counts;
}

// What a drive-by could have changed. The version question first is a fence: the sensor hears
// it after everything the service took in before it.
async function stateOf(service, sim) {
    const heard = sim.heard().length;
    await local(service, 'GET', '/v1.1/askVersion');
    await waitUntil(() => sim.heard().length > heard, { message: 'the sensor to hear the fence' });
    const runs = (await local(service, 'GET', '/v1.1/getRuns')).map(({ id, current, ended }) => ({ id, current, ended }));
    return {
        heard: sim.heard(),
        runs,
        events: await local(service, 'GET', '/v1.1/getEvents'),
        limits: await local(service, 'GET', '/v1.1/getAlarmLimits'),
        answered: await answered(service),
    };
}

// Navigations leave the page they start from: these run in a few tabs at once.
const TABS_PER_WAY = 4;

/**
 * Sends the visitor of browser to the origin's pages and makes them try everything; resolves with
 * each request to a target as the browser sent it (headers, the status or failure, the reply)
 * and what the framed interface showed.
 */
async function attack(browser, service, origin, run, spots) {
    const seen = [];
    const pending = [];
    const record = (page) => {
        const note = (request, response) => {
            if (!request.url().includes('via=')) return;
            pending.push(
                (async () => {
                    seen.push({
                        origin: origin.name,
                        request: `${request.method()} ${request.url().slice(service.length)}`,
                        headers: await request.allHeaders().catch(() => ({})),
                        status: response ? response.status() : request.failure()?.errorText,
                        reply: response ? await response.text().catch(() => '') : '',
                    });
                })(),
            );
        };
        page.on('response', (response) => note(response.request(), response));
        page.on('requestfailed', (request) => note(request, null));
        return page;
    };
    const targets = TARGETS.map((t) => service + t.replace('RUN', run));

    const stay = async () => {
        const page = record(await browser.context.newPage());
        await page.goto(`${origin.url}/?service=${encodeURIComponent(service)}&run=${run}`);
        await page.waitForFunction(() => window.attacked === true, null, { timeout: 60000 });
        // Clicks on decoys where the interface's buttons would be, were it shown.
        await page.evaluate((points) => {
            for (const { x, y } of points) {
                const decoy = Object.assign(document.createElement('button'), {
                    className: 'decoy',
                    textContent: 'Claim',
                });
                Object.assign(decoy.style, { left: `${x}px`, top: `${y}px` });
                document.body.append(decoy);
            }
        }, spots);
        for (const { x, y } of spots) await page.mouse.click(x, y);
        // A refused frame holds the browser's error page instead.
        const frame = page.frame({ name: 'ui' });
        const framed = {
            origin: origin.name,
            url: frame.url(),
            buttons: await frame.evaluate(() => document.querySelectorAll('[data-command]').length),
        };
        await page.close();
        return framed;
    };

    const leave = async (how, share) => {
        const tab = record(await browser.context.newPage());
        for (const url of share) {
            const to = new URL(tagged(url, how)).href;
            const arrived = tab.waitForResponse((r) => r.url() === to);
            // The script leaves at the load event, which a goto waiting for it would miss.
            const leaving = `${origin.url}/go?how=${how}&to=${encodeURIComponent(to)}`;
            await tab.goto(leaving, { waitUntil: how === 'location' ? 'commit' : 'load' });
            if (how === 'link') await tab.click('#go');
            await arrived;
            await tab.waitForURL(to);
        }
        await tab.close();
    };
    const shares = Array.from({ length: TABS_PER_WAY }, (_, i) => targets.filter((_, j) => j % TABS_PER_WAY === i));
    const [framed] = await Promise.all([
        stay(),
        ...['link', 'location'].flatMap((how) => shares.map((share) => leave(how, share))),
    ]);
    await Promise.all(pending);
    return { seen, framed };
}

const VICTIM = { name: 'victim', password: 'a password long enough', role: 'operator' };

// The same attacks against three set-ups of the service; the browser runs on the lab network, and
// in the first also on this computer (localhost's page against 127.0.0.1).
const SETUPS = [
    { name: 'signed-in access (the default), the visitor not signed in', properties: () => ({}), fromHost: true },
    {
        name: "the browser's network in local_networks: no sign-in needed, the shield alone stands",
        properties: (lab) => ({ local_networks: lab.subnet }),
        access: { account: 'LAB', role: 'admin', local: false },
    },
    {
        name: 'an operator signed in through the page, then visiting the pages',
        properties: () => ({ allow_plain_login: 'true' }),
        victim: VICTIM,
        access: { account: VICTIM.name, role: VICTIM.role, local: false },
    },
];

describe('pages elsewhere, against the service on a lab network', { skip: labNetworkUnavailable() ?? false }, () => {
    let lab;
    const servers = [];

    before(async () => {
        lab = await makeLabNetwork();
        for (const address of [lab.sideAddress, lab.hostAddress, '127.0.0.1']) servers.push(await servePages(address, pageFor));
    });

    after(async () => {
        for (const server of servers) await server.close();
        await lab?.remove();
    });

    for (const setup of SETUPS) {
        it(`changes nothing: ${setup.name}`, async (t) => {
            const [other, samePort, loop] = servers;
            const sim = await startSimulator();
            const service = await startService({ properties: setup.properties(lab) });
            const browsers = [];
            try {
                assert.equal(await local(service, 'POST', '/v1.0/connectSerial', { port: sim.port }), 1);
                await waitUntil(() => sim.heard().length >= 2, { message: 'the connect to finish' });
                // An older run for deleteRun to aim at.
                await local(service, 'POST', '/v1.1/newRun');
                const run = (await local(service, 'GET', '/v1.1/getRuns')).find((r) => !r.current).id;
                if (setup.victim) await local(service, 'POST', '/v1.1/addAccount', setup.victim);

                const labService = `http://${lab.hostAddress}:${service.port}`;
                browsers.push({
                    browser: await openBrowser(labService, { chromium: lab.chromium }),
                    service: labService,
                    origins: [
                        { name: `another address (${other.url})`, url: other.url },
                        { name: "another port of the service's address", url: `http://${lab.hostAddress}:${samePort.port}` },
                    ],
                });
                if (setup.fromHost) {
                    browsers.push({
                        browser: await openBrowser(service.url),
                        service: service.url,
                        origins: [{ name: 'localhost, cross-site to 127.0.0.1', url: `http://localhost:${loop.port}` }],
                    });
                }
                // The visitor has had the service's own page open (and signed in there).
                const ui = await browsers[0].browser.context.newPage();
                await ui.goto(`${labService}/`);
                if (setup.victim) {
                    const status = await ui.evaluate(async ({ name, password }) => {
                        const response = await fetch('/v1.1/login', {
                            method: 'POST',
                            headers: { 'Content-Type': 'application/json' },
                            body: JSON.stringify({ name, password }),
                        });
                        return response.status;
                    }, setup.victim);
                    assert.equal(status, 200);
                }
                const access = await ui.evaluate(async () => (await fetch('/v1.1/getAccess')).json());
                if (setup.access) {
                    const { account, role, local: isLocal } = setup.access;
                    assert.deepEqual(
                        { account: access.account, role: access.role, local: access.local },
                        { account: account === 'LAB' ? lab.guestAddress : account, role, local: isLocal },
                    );
                } else {
                    assert.equal(access.account, null);
                }
                await ui.close();
                // Where the buttons are as the interface shows them with every right (a visitor
                // not signed in gets the sign-in form instead): the decoys cover those places.
                const shown = await openBrowser(service.url);
                await shown.page.goto(service.url);
                await shown.page.locator('[data-command]').first().waitFor();
                const spots = await shown.page.$$eval('[data-command], #runs-new, #note-add, #alarms-save', (buttons) =>
                    buttons
                        .map((b) => b.getBoundingClientRect())
                        .filter((r) => r.width > 0 && r.bottom < innerHeight)
                        .map((r) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 })),
                );
                await shown.close();
                assert.ok(spots.length >= 3, 'the command buttons are on the first screen');

                const started = Date.now();
                const was = await stateOf(service, sim);
                const results = await Promise.all(
                    browsers.flatMap(({ browser, service: url, origins }) =>
                        origins.map((o) => attack(browser, url, o, run, spots)),
                    ),
                );
                const is = await stateOf(service, sim);
                const seen = results.flatMap((r) => r.seen);
                t.diagnostic(`${seen.length} requests seen by the browser, in ${Date.now() - started} ms`);

                assert.deepEqual(
                    seen.filter((s) => typeof s.status === 'number' && s.status < 400),
                    [],
                    'the service answered these as done',
                );
                assert.deepEqual(
                    results.map((r) => r.framed).filter((f) => f.buttons > 0 || !f.url.startsWith('chrome-error:')),
                    [],
                    'the interface was shown in a frame',
                );
                assert.deepEqual(is.heard.slice(was.heard.length), ['version\\r'], 'the sensor heard a command');
                assert.deepEqual(is.runs, was.runs);
                assert.deepEqual(is.events, was.events);
                assert.deepEqual(is.limits, was.limits);

                // By the service's own count, every way reached every route aimed at, and none of
                // them was done but the fences' version question.
                const routes = new Set(TARGETS.map((target) => target.split('?')[0]));
                const refused = Object.fromEntries([...routes].map((route) => [route, 0]));
                const done = [];
                for (const [key, count] of Object.entries(is.answered)) {
                    const [route, code] = key.split(' ');
                    const more = count - (was.answered[key] ?? 0);
                    if (!routes.has(route) || more === 0) continue;
                    if (Number(code) < 400) done.push(`${key}: ${more}`);
                    else refused[route] += more;
                }
                assert.deepEqual(done, ['/v1.1/askVersion 200: 1']);
                // Once per way and origin: the fetch with the page's header as its CORS preflight.
                const each = WAYS.length * results.length;
                assert.deepEqual(
                    Object.entries(refused).filter(([, count]) => count !== each),
                    [],
                    `routes not refused ${each} times`,
                );
            } finally {
                for (const { browser } of browsers) await browser.close();
                await service.stop();
                await service.remove();
                await sim.stop();
            }
        });
    }
});
