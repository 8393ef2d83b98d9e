// Saves data the page holds as a file on the user's computer.

export function saveFile(name, parts, type) {
    const url = URL.createObjectURL(new Blob(parts, { type }));
    download(url, name);
    // The browser has read the blob by the time the download starts.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

/** Downloads what an address of the service gives, under the file name given. */
export function download(url, name) {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
}
