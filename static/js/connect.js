// Port choice and the connect request. A connect can take about 30 seconds when the service
// has to find the sensor's line rate; the page shows how long it has been waiting meanwhile.

import { api, describeError, longRequest } from './api.js';
import { notify } from './notices.js';

export class ConnectPanel {
    constructor({ onConnected }) {
        this.form = document.getElementById('connect-form');
        this.select = document.getElementById('port-select');
        this.input = document.getElementById('port-input');
        this.refresh = document.getElementById('port-refresh');
        this.button = document.getElementById('connect-button');
        this.progress = document.getElementById('connect-progress');
        this.progressText = document.getElementById('connect-progress-text');
        this.state = document.getElementById('connection-state');
        this.onConnected = onConnected;
        this.connecting = false;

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

    /** Shows the link state from a "/health" reply. */
    showHealth(health, state) {
        let text = 'Not connected';
        if (health?.link_open) {
            text = health.sensor_answered === false
                ? `Port ${health.port} is open, but the sensor has not answered. Check that it is ` +
                  'switched on and that this is its port.'
                : `Connected to ${health.port}`;
        }
        else if (state === 'lost') text = `The link to ${health.port} was lost`;
        this.state.textContent = text;
        // Green only once the sensor has answered on the open port.
        this.state.dataset.connected = String(Boolean(health?.link_open) && health.sensor_answered !== false);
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
        this.connecting = true;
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
                // Reply 1 means the port opened; only output from the sensor shows it is there.
                // Its first words can take a drain or two to arrive.
                let health = null;
                for (let tries = 0; tries < 4; tries++) {
                    health = await api.health().catch(() => null);
                    if (health?.sensor_answered !== false) break;
                    await new Promise((resolve) => setTimeout(resolve, 1000));
                }
                const inUse = health?.port || port;
                if (health?.sensor_answered === false) {
                    notify(
                        `Port ${inUse} is open, but the sensor has not answered. Check that it is ` +
                            'switched on and that this is its port; a wrong line rate (baud_rate in ' +
                            'qel.properties) looks the same.',
                        { kind: 'warning', key: 'connect' },
                    );
                } else {
                    notify(`Connected to ${inUse}.`, { kind: 'success', key: 'connect' });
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
            this.button.disabled = false;
            this.input.readOnly = false;
            this.progress.hidden = true;
            this.onConnected();
        }
    }
}
