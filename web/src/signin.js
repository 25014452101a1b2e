// The sign-in: asks for the access token when the server refuses a request, and tries it at
// once on that request, so a refused token is told on the spot.
import { h } from './dom.js';

const MIN_TOKEN_LENGTH = 16;

export function buildSignIn(dialog) {
  const input = h('input', {
    id: 'signin-token', name: 'token', type: 'password', required: true,
    autocomplete: 'current-password', spellcheck: 'false', 'aria-describedby': 'signin-msg',
  });
  const msg = h('p', { id: 'signin-msg', class: 'form-msg error', role: 'alert' });
  const submit = h('button', { type: 'submit', class: 'primary', text: 'Sign in' });
  const cancel = h('button', { type: 'button', text: 'Cancel', onclick: () => giveUp() });
  // Password managers file a token under a user name; this one names the server.
  const user = h('input', { type: 'text', name: 'username', autocomplete: 'username', value: 'tallowmarch', hidden: true, 'aria-hidden': 'true', tabindex: '-1' });
  const form = h('form', { class: 'signin', novalidate: true },
    h('h2', { id: 'signin-title', text: 'Sign in' }), user,
    h('p', { text: 'This server needs an access token.' }),
    h('div', { class: 'field' }, h('label', { for: 'signin-token', text: 'Access token' }), input),
    msg, h('div', { class: 'actions' }, submit, cancel));
  dialog.setAttribute('aria-labelledby', 'signin-title');
  dialog.append(form);

  let tryToken = null;
  let finish = null;

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const value = input.value.trim();
    // The server takes no token shorter than this, so a shorter one is a typo.
    if (value.length < MIN_TOKEN_LENGTH) {
      msg.textContent = value ? `An access token has at least ${MIN_TOKEN_LENGTH} characters.` : 'Enter the access token.';
      input.focus();
      return;
    }
    submit.disabled = true;
    msg.textContent = '';
    try {
      const refusal = await tryToken(value);
      if (refusal === null) {
        const done = finish;
        finish = null;
        input.value = '';
        dialog.close();
        done?.(true);
      } else {
        msg.textContent = `Token refused: ${refusal}`;
        input.select();
      }
    } finally {
      submit.disabled = false;
    }
  });
  // Escape or Cancel: the refused request fails as it was. (Not on the "close" event: it
  // comes a task later and could end the next sign-in, asked for right after this one.)
  function giveUp() {
    input.value = '';
    dialog.close();
    const done = finish;
    finish = null;
    done?.(false);
  }
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    giveUp();
  });

  // Resolves with true once a token tried through attempt was accepted, false on cancel.
  return function ask(attempt) {
    tryToken = attempt;
    msg.textContent = '';
    input.value = '';
    return new Promise((resolve) => {
      finish = resolve;
      if (!dialog.open) dialog.showModal();
      input.focus();
    });
  };
}
