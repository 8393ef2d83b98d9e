// The sensor's raw output in a console that follows new text unless the user scrolled up.
// Only the newest part is kept on screen; the whole log stays with the service.

const KEEP_CHARS = 200000;
// How much of the end of the output the page asks for when it loads: what the console keeps,
// not the whole output, which can be many megabytes.
export const OUTPUT_TAIL_CHARS = 100000;
const FOLLOW_SLACK_PX = 24;

export class OutputConsole {
    constructor(scroller, text, jumpButton, note) {
        this.scroller = scroller;
        this.text = text;
        this.jump = jumpButton;
        this.note = note;
        this.shown = '';
        this.pendingCr = false;
        this.trimmed = false;
        // Whether the console follows new text: the user scrolling up stops it, scrolling back
        // to the end starts it again. A resize changes neither.
        this.following = true;
        scroller.addEventListener('scroll', () => {
            this.following = this.atBottom();
            if (this.following) this.jump.hidden = true;
        });
        new ResizeObserver(() => {
            if (this.following) this.scrollToEnd();
        }).observe(scroller);
        jumpButton.addEventListener('click', () => {
            this.scrollToEnd();
            this.scroller.focus();
        });
    }

    atBottom() {
        const s = this.scroller;
        return s.scrollHeight - s.scrollTop - s.clientHeight <= FOLLOW_SLACK_PX;
    }

    scrollToEnd() {
        this.following = true;
        this.scroller.scrollTop = this.scroller.scrollHeight;
        this.jump.hidden = true;
    }

    clear() {
        this.shown = '';
        this.pendingCr = false;
        this.trimmed = false;
        this.text.textContent = '';
        this.note.hidden = true;
    }

    // CR LF and lone CR both end a line; a CR LF may be split across two chunks.
    normalize(chunk) {
        if (this.pendingCr && chunk.startsWith('\n')) chunk = chunk.slice(1);
        this.pendingCr = chunk.endsWith('\r');
        return chunk.replace(/\r\n?/g, '\n');
    }

    /** olderHidden: the chunk is the end of a longer output, so say that more came before. */
    append(chunk, { olderHidden = false } = {}) {
        if (olderHidden) {
            this.trimmed = true;
            this.note.hidden = false;
        }
        if (!chunk) return;
        const follow = this.following;
        const text = this.normalize(chunk);
        if (this.shown.length + text.length > KEEP_CHARS) {
            const all = this.shown + text;
            let cut = all.length - Math.floor(KEEP_CHARS * 0.8);
            const lineStart = all.indexOf('\n', cut);
            if (lineStart >= 0) cut = lineStart + 1;
            this.shown = all.slice(cut);
            this.text.textContent = this.shown;
            this.trimmed = true;
            this.note.hidden = false;
        } else {
            this.shown += text;
            this.text.append(text);
        }
        if (follow) this.scrollToEnd();
        else this.jump.hidden = false;
    }
}

/** Length in UTF-8 bytes, the unit of the service's offset into its output. */
export function utf8Length(text) {
    // eslint-disable-next-line no-control-regex
    if (!/[^\x00-\x7f]/.test(text)) return text.length;
    return new TextEncoder().encode(text).length;
}
