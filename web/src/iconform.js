// The pop-up's icon form. A picture larger than the server reads, or with far more pixels
// than an icon needs (a phone photo), is scaled down in the browser first, upright as its
// EXIF orientation says, so that any photo can become an icon.
import { h } from './dom.js';
import * as api from './api.js';

// The server decodes at most 2 MiB of a file; a little room is left.
const SERVER_LIMIT = 2 * 1024 * 1024 - 4096;
// Icons are stored at 128 px at most; twice that keeps the server's own resampling sharp.
const ICON_SIDE = 256;

// The file to upload for picked: itself when the server can take it as it is, otherwise a
// PNG of at most ICON_SIDE pixels a side. A file the browser cannot decode is sent as it is,
// for the server to judge.
export async function preparePicture(picked) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(picked, { imageOrientation: 'from-image' });
  } catch {
    return picked;
  }
  const { width, height } = bitmap;
  if (picked.size <= SERVER_LIMIT && width <= ICON_SIDE * 4 && height <= ICON_SIDE * 4) {
    bitmap.close();
    return picked;
  }
  const scale = Math.min(1, ICON_SIDE / Math.max(width, height));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(width * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  const ctx = canvas.getContext('2d');
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close();
  const blob = await new Promise((res) => canvas.toBlob(res, 'image/png'));
  if (!blob) return picked;
  const base = (picked.name || 'icon').replace(/\.[^.]*$/, '');
  return new File([blob], `${base}.png`, { type: 'image/png' });
}

export function buildIconForm(hooks) {
  let agentId = null;
  const preview = h('img', { class: 'icon big', alt: 'Agent icon', width: 64, height: 64, hidden: true });
  const input = h('input', { type: 'file', accept: 'image/*', 'aria-label': 'Icon file' });
  const msg = h('p', { class: 'form-msg', role: 'status', 'aria-live': 'polite' });
  const btn = h('button', { type: 'submit', text: 'Upload icon' });
  const form = h('form', { class: 'icon-form' }, h('h3', { text: 'Icon' }), preview, input, btn, msg);
  preview.addEventListener('error', () => { preview.hidden = true; });
  preview.addEventListener('load', () => { preview.hidden = false; });

  const say = (cls, text) => {
    msg.className = `form-msg ${cls}`;
    msg.textContent = text;
  };

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = agentId;
    const picked = input.files?.[0];
    if (!picked) {
      say('error', 'Choose an image file first.');
      input.focus();
      return;
    }
    btn.disabled = true;
    say('', 'Uploading…');
    try {
      await api.uploadIcon(id, await preparePicture(picked));
      const v = Date.now();
      api.showIcon(preview, id, v);
      hooks.onIconChanged(id, v);
      say('ok', 'Icon saved.');
      input.value = '';
    } catch (err) {
      say('error', `Icon refused: ${api.iconRefusal(err)}`);
    } finally {
      btn.disabled = false;
      btn.focus();
    }
  });

  return {
    el: form,
    open(id, version, has) {
      agentId = id;
      say('', '');
      input.value = '';
      preview.hidden = true;
      preview.removeAttribute('src');
      if (has !== false) api.showIcon(preview, id, version);
    },
  };
}
