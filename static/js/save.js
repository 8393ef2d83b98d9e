// Saves data the page holds as a file on the user's computer.

export function saveFile(name, parts, type) {
    const url = URL.createObjectURL(new Blob(parts, { type }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // The browser has read the blob by the time the download starts.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}
