// Runs the hosted auth/database service's official JavaScript client against pelio-local-backend:
// one-time-link sign-in with PKCE, profile select and update, refresh (also two clients racing with one
// refresh token), sign-out, a provider sign-in through the local sign-in page, and the errors the client
// gets for a sign-in without PKCE and for links requested too often.
//   node interop.mjs <auth service URL> <public key> <outbox file>
import { readFileSync } from 'node:fs';
import { createClient } from '@supabase/supabase-js';

const [url, anonKey, outboxPath] = process.argv.slice(2);
const redirect = 'pelio://auth-callback';

function check(condition, what) {
  if (!condition) throw new Error(`failed: ${what}`);
  console.log(`ok: ${what}`);
}

function newClient() {
  const memory = new Map();
  const storage = {
    getItem: (key) => (memory.has(key) ? memory.get(key) : null),
    setItem: (key, value) => { memory.set(key, value); },
    removeItem: (key) => { memory.delete(key); },
  };
  return createClient(url, anonKey, {
    auth: { flowType: 'pkce', autoRefreshToken: false, persistSession: true, detectSessionInUrl: false, storage },
  });
}

function codeFrom(response) {
  const location = response.headers.get('location');
  if (!location) throw new Error(`no redirect (status ${response.status})`);
  return new URL(location).searchParams.get('code');
}

function lastLinkFor(email) {
  const mails = readFileSync(outboxPath, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  return mails.filter((mail) => mail.to === email).at(-1).link;
}

async function oneTimeLink() {
  const supabase = newClient();
  const email = `interop-${Date.now()}@example.com`;
  const sent = await supabase.auth.signInWithOtp({ email, options: { emailRedirectTo: redirect, shouldCreateUser: true } });
  check(!sent.error, `signInWithOtp (${sent.error?.message ?? 'sent'})`);

  const code = codeFrom(await fetch(lastLinkFor(email), { redirect: 'manual' }));
  const exchanged = await supabase.auth.exchangeCodeForSession(code);
  check(!exchanged.error && exchanged.data.session?.user?.email === email, 'exchangeCodeForSession');
  const first = exchanged.data.session;
  const userId = first.user.id;

  const selected = await supabase.from('profiles').select('*').eq('id', userId).single();
  check(!selected.error && selected.data.id === userId, `select own profile (${selected.error?.message ?? 'row'})`);

  const updated = await supabase
    .from('profiles')
    .update({ display_name: 'Interop', native_language: 'english', country: 'GB', updated_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z') })
    .eq('id', userId)
    .select()
    .single();
  check(!updated.error && updated.data.display_name === 'Interop' && updated.data.country === 'GB', 'update profile, row returned');

  const refreshed = await supabase.auth.refreshSession();
  check(!refreshed.error && refreshed.data.session.refresh_token !== first.refresh_token, 'refreshSession rotates the refresh token');

  // Two clients refreshing with the same token at once both keep the session, and end up sharing it.
  const shared = refreshed.data.session.refresh_token;
  const [racerA, racerB] = await Promise.all([
    newClient().auth.refreshSession({ refresh_token: shared }),
    newClient().auth.refreshSession({ refresh_token: shared }),
  ]);
  check(!racerA.error && !racerB.error && racerA.data.session.refresh_token === racerB.data.session.refresh_token,
    `racing refreshes share one session (${racerA.error?.message ?? racerB.error?.message ?? 'same token'})`);

  const user = await supabase.auth.getUser();
  check(!user.error && user.data.user.email === email, 'getUser with the refreshed token');

  const reread = await supabase.from('profiles').select('display_name').eq('id', userId).single();
  check(!reread.error && reread.data.display_name === 'Interop', 'profile change persisted');

  const signedOut = await supabase.auth.signOut();
  check(!signedOut.error, 'signOut');
  const after = await supabase.auth.getSession();
  check(after.data.session === null, 'no session after signOut');

  // The revoked session's tokens no longer work.
  const stale = createClient(url, anonKey, {
    auth: { persistSession: false, autoRefreshToken: false },
    global: { headers: { Authorization: `Bearer ${refreshed.data.session.access_token}` } },
  });
  const denied = await stale.from('profiles').select('*').eq('id', userId);
  check(denied.error && denied.status === 401, 'revoked access token refused');
  const reuse = await newClient().auth.refreshSession({ refresh_token: refreshed.data.session.refresh_token });
  check(reuse.error, 'revoked refresh token refused');
}

async function providerSignIn() {
  const supabase = newClient();
  const started = await supabase.auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: redirect, skipBrowserRedirect: true, queryParams: { prompt: 'select_account' } },
  });
  check(!started.error && started.data.url.includes('code_challenge='), 'signInWithOAuth gives the sign-in page URL');
  const page = await (await fetch(started.data.url)).text();
  const request = /name="request" value="([^"]+)"/.exec(page)[1];
  const email = `provider-${Date.now()}@example.com`;
  const form = new URLSearchParams({ request, email, name: 'Provider Person' });
  const submitted = await fetch(`${url}/auth/v1/authorize`, {
    method: 'POST',
    body: form,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    redirect: 'manual',
  });
  const exchanged = await supabase.auth.exchangeCodeForSession(codeFrom(submitted));
  check(!exchanged.error && exchanged.data.session.user.user_metadata.full_name === 'Provider Person', 'provider sign-in');
  const profile = await supabase.from('profiles').select('*').eq('id', exchanged.data.session.user.id).single();
  check(!profile.error && profile.data.display_name === 'Provider Person', 'new account has its profile row');
}

async function refusals() {
  const implicit = createClient(url, anonKey, {
    auth: { flowType: 'implicit', autoRefreshToken: false, persistSession: false, detectSessionInUrl: false },
  });
  const refused = await implicit.auth.signInWithOtp({ email: `implicit-${Date.now()}@example.com`, options: { emailRedirectTo: redirect } });
  check(refused.error?.status === 400 && refused.error.code === 'validation_failed' && /PKCE/.test(refused.error.message),
    `sign-in without PKCE is refused clearly (${refused.error?.message ?? 'accepted'})`);

  const supabase = newClient();
  const email = `limited-${Date.now()}@example.com`;
  const first = await supabase.auth.signInWithOtp({ email, options: { emailRedirectTo: redirect } });
  const second = await supabase.auth.signInWithOtp({ email, options: { emailRedirectTo: redirect } });
  check(!first.error && second.error?.status === 429 && second.error.code === 'over_email_send_rate_limit',
    `a second link at once is refused (${second.error?.message ?? 'sent'})`);
}

try {
  await oneTimeLink();
  await providerSignIn();
  await refusals();
  console.log('interop: all passed');
} catch (error) {
  console.error(`interop: ${error.message}`);
  process.exit(1);
}
