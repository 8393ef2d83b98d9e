// A web page on another site tries to drive the sensor the way the shield bypass was found: no-cors
// POSTs whose text bodies hold a second request, sent by headless Chromium itself.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { freePort, openBrowser, sleep, startService, startSimulator, waitUntil } from './harness.mjs';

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
