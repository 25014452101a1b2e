// The Alerts page's channels: the list, each with "Edit", "Send test" and "Delete", and one
// form whose fields follow the chosen kind. Secrets are write-only: the server masks them in
// every reply and keeps a stored one that an update leaves out, so a stored secret shows as
// "stored" and stays unless the user types a new value (or asks to remove an optional one).
import { h, setText } from './dom.js';
import { alertsRequest as req } from './api.js';

// One member of a kind's settings. type: url, text, email, int (min..max), path, select
// (choices), list (e-mail addresses), chat (an integer or a name such as "@channel").
const field = (key, label, type, opts = {}) => ({ key, label, type, ...opts });
const caFile = field('ca_file', 'CA bundle on the server', 'path', {
  hint: 'Absolute path of a PEM file, for a server with a CA of its own. Empty: the system\'s certificates.',
  placeholder: '/etc/ssl/private-ca.pem',
});

export const KIND_FORMS = {
  webhook: {
    label: 'Webhook',
    fields: [
      field('url', 'URL', 'url', { required: true, secret: true, placeholder: 'https://example.net/hook', hint: 'Gets one JSON POST per alert.' }),
      caFile,
    ],
  },
  ntfy: {
    label: 'ntfy',
    fields: [
      field('url', 'Topic URL', 'url', {
        required: true, secret: true, placeholder: 'https://ntfy.sh/your-topic',
        hint: 'On a public server the topic name is the password: pick one nobody will guess.',
      }),
      field('token', 'Access token', 'text', { secret: true, hint: 'Only for a server that asks for one.' }),
      field('priority', 'Priority', 'int', { min: 1, max: 5, placeholder: '4', hint: '1 to 5; empty: 4.' }),
      caFile,
    ],
  },
  gotify: {
    label: 'Gotify',
    fields: [
      field('url', 'Server URL', 'url', { required: true, placeholder: 'https://gotify.example.net' }),
      field('token', 'Application token', 'text', { required: true, secret: true }),
      field('priority', 'Priority', 'int', { min: 0, max: 10, placeholder: '8', hint: '0 to 10; empty: 8.' }),
      caFile,
    ],
  },
  discord: {
    label: 'Discord',
    fields: [field('url', 'Webhook URL', 'url', { required: true, secret: true, placeholder: 'https://discord.com/api/webhooks/…' })],
  },
  slack: {
    label: 'Slack',
    fields: [field('url', 'Incoming-webhook URL', 'url', { required: true, secret: true, placeholder: 'https://hooks.slack.com/services/…' })],
  },
  telegram: {
    label: 'Telegram',
    fields: [
      field('token', 'Bot token', 'text', { required: true, secret: true, placeholder: '123456:ABC…' }),
      field('chat_id', 'Chat id', 'chat', { required: true, hint: 'A number, or @channel for a public channel.' }),
      field('api_url', 'Bot API URL', 'url', { placeholder: 'https://api.telegram.org', hint: 'Empty: https://api.telegram.org.' }),
    ],
  },
  email: {
    label: 'E-mail (SMTP)',
    fields: [
      field('host', 'SMTP server', 'text', { required: true, placeholder: 'smtp.example.net' }),
      field('security', 'Security', 'select', {
        choices: [['starttls', 'STARTTLS'], ['tls', 'TLS from the first byte'], ['none', 'None (a relay on this machine)']],
      }),
      field('port', 'Port', 'int', { min: 1, max: 65535, placeholder: '587', hint: 'Empty: 587; 465 with TLS, 25 with none.' }),
      field('username', 'User name', 'text'),
      field('password', 'Password', 'text', { secret: true, hint: 'Sent only over TLS.' }),
      field('from', 'From', 'email', { required: true, placeholder: 'monitor@example.net' }),
      field('to', 'To', 'list', { required: true, placeholder: 'you@example.net', hint: 'One or more addresses, separated by commas.' }),
      caFile,
    ],
  },
};

const OUTCOMES = {
  delivered: (d) => `Delivered (${d})`,
  retry: (d) => `Not delivered; the server would try again: ${d}`,
  give_up: (d) => `Refused: ${d}`,
};

const kindLabel = (kind) => KIND_FORMS[kind]?.label || kind;

// The value the form sends for f, from the text typed; undefined leaves the member out.
function valueOf(f, raw) {
  const text = raw.trim();
  if (text === '') return undefined;
  switch (f.type) {
    case 'int':
      return Number(text);
    case 'list':
      return text.split(/[\s,;]+/).filter(Boolean);
    case 'chat':
      return /^-?\d+$/.test(text) && Number.isSafeInteger(Number(text)) ? Number(text) : text;
    default:
      return text;
  }
}

// A stored member as a form field shows it.
function shownValue(v) {
  if (v === undefined || v === null) return '';
  if (Array.isArray(v)) return v.join(', ');
  return String(v);
}

// A server refusal tied to the member or channel field it names: [key, explanation], or null.
// The server's texts name the member, never its value.
function refusalField(text) {
  let m = /^member "([a-z_]+)": (.+)$/.exec(text);
  if (m) return [m[1], m[2]];
  m = /^missing member "([a-z_]+)"$/.exec(text);
  if (m) return [m[1], 'needed'];
  m = /^(name|kind): (.+)$/.exec(text);
  if (m) return [m[1], m[2]];
  return null;
}

// Builds the channels section; say(text) reports on the page's status line.
export function buildChannels({ say }) {
  const list = h('tbody');
  const legend = h('legend', { text: 'Add a channel' });
  const nameIn = h('input', { id: 'alert-channel-name', name: 'name', maxlength: '100', placeholder: 'phone', autocomplete: 'off', 'aria-describedby': 'alert-channel-name-error' });
  const kindIn = h('select', { id: 'alert-channel-kind', name: 'kind', 'aria-describedby': 'alert-channel-kind-error' });
  const enabledIn = h('input', { id: 'alert-channel-enabled', type: 'checkbox', checked: true });
  const fieldsBox = h('div', { class: 'alert-kind-fields' });
  const formMsg = h('p', { id: 'alert-channel-msg', class: 'form-msg', role: 'alert' });
  const save = h('button', { type: 'submit', id: 'alert-channel-add', class: 'primary', text: 'Add channel' });
  const cancel = h('button', { type: 'button', id: 'alert-channel-cancel', text: 'Cancel edit', hidden: true });
  const nameErr = h('span', { id: 'alert-channel-name-error', class: 'field-error' });
  const kindErr = h('span', { id: 'alert-channel-kind-error', class: 'field-error' });
  const form = h('form', { id: 'alert-channel-form', class: 'alert-channel-form', novalidate: true },
    h('fieldset', {}, legend,
      h('div', { class: 'field' }, h('label', { for: nameIn.id, text: 'Name' }), nameIn, nameErr),
      h('div', { class: 'field' }, h('label', { for: kindIn.id, text: 'Kind' }), kindIn, kindErr),
      h('div', { class: 'field check' }, enabledIn, h('label', { for: enabledIn.id, text: 'Enabled' })),
      fieldsBox,
      h('div', { class: 'actions' }, save, cancel),
      formMsg));

  let channels = [];
  let editing = null; // the channel being edited, as the server listed it; null: a new one
  let inputs = {}; // key -> { f, input, error, clear }

  // --- the form ----------------------------------------------------------------------------
  function fieldRow(f, stored) {
    const id = `alert-f-${f.key}`;
    const hasStored = f.secret && typeof stored === 'string' && stored !== '';
    let input;
    if (f.type === 'select') {
      input = h('select', { id, name: f.key }, ...f.choices.map(([v, t]) => h('option', { value: v, text: t })));
      input.value = stored ?? f.choices[0][0];
    } else {
      const type = f.secret ? 'password' : { url: 'url', email: 'email', int: 'number', path: 'text' }[f.type] || 'text';
      input = h('input', {
        id, name: f.key, type, spellcheck: 'false',
        placeholder: hasStored ? 'stored; type to replace' : f.placeholder,
        autocomplete: f.secret ? 'new-password' : 'off',
        'aria-required': f.required && !hasStored ? 'true' : undefined,
      });
      if (f.type === 'int') Object.assign(input, { step: '1', min: String(f.min), max: String(f.max), inputMode: 'numeric' });
      if (!f.secret) input.value = shownValue(stored);
    }
    const hint = h('span', { id: `${id}-hint`, class: 'hint' });
    let clear = null;
    if (hasStored) {
      hint.textContent = f.type === 'url' ? `Stored (${stored}). Leave empty to keep it.` : 'Stored. Leave empty to keep it.';
    } else if (f.hint) {
      hint.textContent = f.hint;
    }
    const error = h('span', { id: `${id}-error`, class: 'field-error' });
    input.setAttribute('aria-describedby', `${hint.id} ${error.id}`);
    const label = h('label', { for: id, text: f.label + (f.required && !hasStored ? ' (required)' : '') });
    const row = h('div', { class: 'field', 'data-key': f.key }, label, input, hint);
    if (hasStored && !f.required) {
      clear = h('input', { id: `${id}-clear`, type: 'checkbox' });
      clear.addEventListener('change', () => { input.disabled = clear.checked; });
      row.append(h('span', { class: 'check' }, clear, h('label', { for: clear.id, text: `Remove the stored ${f.label.toLowerCase()}` })));
    }
    row.append(error);
    inputs[f.key] = { f, input, error, clear };
    return row;
  }

  function showFields() {
    const kind = kindIn.value;
    // Stored values only count for the kind they were stored for.
    const stored = editing && editing.kind === kind ? editing.settings || {} : {};
    inputs = {};
    fieldsBox.replaceChildren(...(KIND_FORMS[kind]?.fields || []).map((f) => fieldRow(f, stored[f.key])));
  }
  kindIn.addEventListener('change', () => {
    clearErrors();
    showFields();
  });

  function clearErrors() {
    formMsg.className = 'form-msg';
    setText(formMsg, '');
    for (const el of [nameIn, kindIn, ...Object.values(inputs).map((i) => i.input)]) el.removeAttribute('aria-invalid');
    for (const el of form.querySelectorAll('.field-error')) setText(el, '');
  }

  // Shows a refusal next to the field it names (or under the form) and focuses that field.
  function refuse(text) {
    formMsg.className = 'form-msg error';
    const tied = refusalField(text);
    const at = tied && (tied[0] === 'name' ? { input: nameIn, error: nameErr, f: { label: 'Name' } }
      : tied[0] === 'kind' ? { input: kindIn, error: kindErr, f: { label: 'Kind' } } : inputs[tied[0]]);
    if (!at) {
      setText(formMsg, `Not saved: ${text}`);
      save.focus();
      return;
    }
    setText(at.error, tied[1]);
    at.input.setAttribute('aria-invalid', 'true');
    setText(formMsg, `Not saved: ${at.f.label}: ${tied[1]}`);
    at.input.focus();
  }

  function settingsFromForm() {
    const out = {};
    for (const [key, { f, input, clear }] of Object.entries(inputs)) {
      if (clear?.checked) {
        out[key] = ''; // an empty text removes an optional member
        continue;
      }
      // A field left empty is left out: a stored secret is then kept by the server, any other
      // member takes its default.
      const v = valueOf(f, input.value);
      if (v !== undefined) out[key] = v;
    }
    return out;
  }

  function reset() {
    editing = null;
    setText(legend, 'Add a channel');
    setText(save, 'Add channel');
    cancel.hidden = true;
    nameIn.value = '';
    enabledIn.checked = true;
    clearErrors();
    showFields();
  }

  function edit(c) {
    say('');
    editing = c;
    setText(legend, `Edit channel “${c.name}”`);
    setText(save, 'Save channel');
    cancel.hidden = false;
    nameIn.value = c.name;
    kindIn.value = c.kind;
    enabledIn.checked = !!c.enabled;
    clearErrors();
    showFields();
    nameIn.focus();
  }

  cancel.addEventListener('click', () => {
    const id = editing?.id;
    reset();
    focusRow(id);
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearErrors();
    const name = nameIn.value.trim();
    if (!name) return refuse('name: needed');
    const body = { name, kind: kindIn.value, enabled: enabledIn.checked, settings: settingsFromForm() };
    save.disabled = true;
    try {
      let id;
      if (editing) {
        await req('PUT', `channels/${editing.id}`, body);
        id = editing.id;
      } else {
        id = (await req('POST', 'channels', body)).id;
      }
      reset();
      await load();
      say(`Channel “${name}” saved.`, 'ok');
      focusRow(id);
    } catch (err) {
      refuse(err.message);
    } finally {
      save.disabled = false;
    }
  });

  // --- the list ----------------------------------------------------------------------------
  // Focus goes to the channel's first button, or to the form when there is no such channel.
  function focusRow(id) {
    const btn = id !== undefined && list.querySelector(`tr[data-id="${id}"] button`);
    (btn || nameIn).focus();
  }

  async function remove(c) {
    const at = channels.findIndex((x) => x.id === c.id);
    try {
      await req('DELETE', `channels/${c.id}`);
    } catch (err) {
      say(`Channel “${c.name}” not deleted: ${err.message}`, 'error');
      return;
    }
    if (editing?.id === c.id) reset();
    await load();
    say(`Channel “${c.name}” deleted.`, 'ok');
    // The channel that took its place, else the one before it.
    focusRow((channels[at] || channels[at - 1])?.id);
  }

  function row(c) {
    const result = h('span', { class: 'test-result', role: 'status' });
    const test = h('button', {
      type: 'button', class: 'send-test', text: 'Send test', 'aria-label': `Send test to ${c.name}`,
      onclick: async () => {
        setText(result, 'Sending…');
        delete result.dataset.outcome;
        test.disabled = true;
        try {
          const r = await req('POST', `channels/${c.id}/test`);
          setText(result, (OUTCOMES[r.outcome] || ((d) => `${r.outcome}: ${d}`))(r.detail));
          result.dataset.outcome = r.outcome;
        } catch (err) {
          setText(result, `Not sent: ${err.message}`);
          result.dataset.outcome = 'error';
        } finally {
          test.disabled = false;
        }
      },
    });
    return h('tr', { class: 'alert-channel', 'data-id': String(c.id) },
      h('td', { text: c.name }), h('td', { text: kindLabel(c.kind) }),
      h('td', { text: c.enabled ? 'on' : 'off' }),
      h('td', {},
        h('button', { type: 'button', class: 'edit-channel', text: 'Edit', 'aria-label': `Edit ${c.name}`, onclick: () => edit(c) }), ' ',
        test, ' ',
        h('button', { type: 'button', class: 'delete-channel', text: 'Delete', 'aria-label': `Delete ${c.name}`, onclick: () => remove(c) }), ' ',
        result));
  }

  async function load() {
    channels = (await req('GET', 'channels')) || [];
    list.replaceChildren(...channels.map(row));
    if (!channels.length) list.append(h('tr', {}, h('td', { colspan: '4', class: 'hint', text: 'No channel yet: nothing is sent.' })));
  }

  // The kinds both this page and the server know, once.
  async function loadKinds() {
    if (kindIn.options.length) return;
    const kinds = ((await req('GET', 'kinds')) || []).filter((k) => KIND_FORMS[k]);
    kindIn.replaceChildren(...kinds.map((k) => h('option', { value: k, text: kindLabel(k) })));
    showFields();
  }

  const element = h('section', { 'aria-labelledby': 'alert-channels-title' },
    h('h3', { id: 'alert-channels-title', text: 'Channels' }),
    h('table', { class: 'alert-channels' },
      h('thead', {}, h('tr', {}, ...['Name', 'Kind', 'Enabled', 'Actions'].map((t) => h('th', { scope: 'col', text: t })))),
      list),
    form);

  return { element, load, loadKinds };
}
