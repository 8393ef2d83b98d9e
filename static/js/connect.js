// Port choice, the connect request and the disconnect. A connect can take about 30 seconds when
// the service has to find the sensor's line rate; the page shows how long it has been waiting
// meanwhile. "Connected" is said only once the sensor answered on the port: before that the
// port is open and nothing more is known.

import { api, describeError, longRequest } from './api.js';
import { confirmAction } from './controls.js';
import { dismiss, notify } from './notices.js';

export class ConnectPanel {
    /**
     * link(): the link as the service last told it ({port, open, answered, lost} or null);
     * onConnecting(on): a connect request starts or ends; onConnected(): after a connect or a
     * disconnect.
     */
    constructor({ link, onConnecting, onConnected }) {
        this.link = link;
        this.onConnecting = onConnecting;
        this.form = document.getElementById('connect-form');
        this.select = document.getElementById('port-select');
        this.input = document.getElementById('port-input');
        this.refresh = document.getElementById('port-refresh');
        this.button = document.getElementById('connect-button');
        this.progress = document.getElementById('connect-progress');
        this.progressText = document.getElementById('connect-progress-text');
        this.state = document.getElementById('connection-state');
        this.disconnectButton = document.getElementById('disconnect-button');
        this.onConnected = onConnected;
        this.connecting = false;
        // The port whose silence was told, so its first answer can be told too.
        this.awaitingAnswer = null;
        this.disconnectButton.addEventListener('click', () => this.disconnect());

        this.select.addEventListener('change', () => {
            if (this.select.value) this.input.value = this.select.value;
        });
        this.refresh.addEventListener('click', () => this.loadPorts(true));
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.connect();
        });
    }

    async loadPorts(announce = false) {
        this.refresh.disabled = true;
        try {
            const ports = await api.comPorts();
            const options = [];
            const first = document.createElement('option');
            first.value = '';
            first.textContent = ports.length ? 'Choose a port…' : 'No ports found';
            options.push(first);
            for (const port of ports) {
                const option = document.createElement('option');
                option.value = port;
                option.textContent = port;
                options.push(option);
            }
            this.select.replaceChildren(...options);
            if (ports.includes(this.input.value)) this.select.value = this.input.value;
            if (announce) {
                const count = ports.length;
                notify(`${count} port${count === 1 ? '' : 's'} found.`, { kind: 'info', key: 'ports', timeoutMs: 3000 });
            }
        } catch (error) {
            notify(describeError('Listing the ports', error), { kind: 'error', key: 'ports' });
        } finally {
            this.refresh.disabled = false;
        }
    }

    async loadCurrentPort() {
        try {
            const port = await api.comPort();
            if (port && !this.input.value) this.input.value = port;
        } catch {
            // The header reports an unreachable service.
        }
    }

    /** Shows the link as "/getSensorState" gives it; connecting: a connect request is under way. */
    showLink(link, connecting) {
        let text = 'Not connected';
        let answered = false;
        if (connecting) text = `Connecting to ${this.connectingTo}…`;
        else if (link?.open) {
            answered = link.answered === true;
            text = answered
                ? `Connected to ${link.port}`
                : `Port ${link.port} opened, no answer yet. Check that the sensor is switched on ` +
                  'and that this is its port.';
        } else if (link?.lost) text = `The link to ${link.port} was lost`;
        if (this.state.textContent !== text) this.state.textContent = text;
        // Green only once the sensor has answered on the open port.
        this.state.dataset.connected = String(answered);
        this.disconnectButton.disabled = connecting || !link?.open;
        if (answered && this.awaitingAnswer === link.port) {
            this.awaitingAnswer = null;
            notify(`The sensor answered on ${link.port}.`, { kind: 'success', key: 'connect' });
        }
    }

    async connect() {
        if (this.connecting) return;
        const port = this.input.value.trim();
        if (!port) {
            this.input.setAttribute('aria-invalid', 'true');
            notify('Choose or type a port first.', { kind: 'warning', key: 'connect', timeoutMs: 5000 });
            this.input.focus();
            return;
        }
        this.input.removeAttribute('aria-invalid');
        // Another port while a link is open: the recording from the open one stops.
        const open = this.link();
        if (open?.open && open.port !== port) {
            const question =
                `Recording from ${open.port} stops, and the service connects to ${port} instead. ` +
                `Connect to ${port}?`;
            if (!(await confirmAction(question, `Connect to ${port}`))) return;
        }
        this.connecting = true;
        this.connectingTo = port;
        this.onConnecting(true);
        this.button.disabled = true;
        this.input.readOnly = true;
        this.progress.hidden = false;
        const started = Date.now();
        const tick = () => {
            const seconds = Math.round((Date.now() - started) / 1000);
            this.progressText.textContent =
                `Connecting to ${port}… ${seconds} s. Finding the sensor's line rate can take ` +
                'up to 30 seconds.';
        };
        tick();
        const timer = setInterval(tick, 1000);
        try {
            const reply = await longRequest('Connecting to the sensor…', () => api.connect(port));
            if (reply === 1) {
                // The port opened; only the sensor's own words show that it is there.
                const link = (await api.sensorState().catch(() => null))?.link;
                const inUse = link?.port || port;
                if (link?.answered === true) {
                    this.awaitingAnswer = null;
                    notify(`Connected to ${inUse}: the sensor answered.`, { kind: 'success', key: 'connect' });
                } else {
                    this.awaitingAnswer = inUse;
                    notify(
                        `Port ${inUse} opened, no answer yet. If none comes, check that the sensor ` +
                            'is switched on and that this is its port; a wrong line rate (baud_rate ' +
                            'in qel.properties) looks the same.',
                        { kind: 'warning', key: 'connect' },
                    );
                }
            } else {
                notify(`The link to ${port} did not open. Check the port and the cable.`, {
                    kind: 'error',
                    key: 'connect',
                });
            }
        } catch (error) {
            notify(describeError(`Connecting to ${port}`, error), { kind: 'error', key: 'connect' });
        } finally {
            clearInterval(timer);
            this.connecting = false;
            this.onConnecting(false);
            this.button.disabled = false;
            this.input.readOnly = false;
            this.progress.hidden = true;
            this.onConnected();
        }
    }

    async disconnect() {
        const port = this.link()?.port;
        if (!port) return;
        const question = `Recording from ${port} stops until you connect again. Disconnect?`;
        if (!(await confirmAction(question, 'Disconnect'))) return;
        this.disconnectButton.disabled = true;
        try {
            await api.disconnect();
            this.awaitingAnswer = null;
            dismiss('connect');
            notify(`Disconnected from ${port}.`, { kind: 'success', key: 'connect' });
        } catch (error) {
            notify(describeError(`Disconnecting from ${port}`, error), { kind: 'error', key: 'connect' });
        }
        this.onConnected();
    }
}
