import type { JSX } from 'preact';

/** The attributes every secret field carries: hidden, a new password to the browser, no spelling aids. */
const SECRET_INPUT = {
  type: 'password',
  autocomplete: 'new-password',
  spellcheck: false,
  autocapitalize: 'off',
  autocorrect: 'off',
} as const;

type Props = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, keyof typeof SECRET_INPUT>;

/** A password or secret key field: what it holds is never shown, kept or corrected by the browser. */
export function SecretInput(props: Props) {
  return <input {...props} {...SECRET_INPUT} />;
}
