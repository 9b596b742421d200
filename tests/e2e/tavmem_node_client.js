// Drives TavMem with the node `redis` client (v4): strings, a pipeline, MULTI/EXEC, a hash,
// pub/sub (and commands after the last unsubscribe) and a script. Prints "ok" on success; any failure exits non-zero.
const { createClient } = require('redis');

async function main() {
  const url = 'redis://127.0.0.1:' + process.argv[2];
  const c = createClient({ url });
  await c.connect();
  await c.set('n:k', 'v');
  if ((await c.get('n:k')) !== 'v') throw new Error('get');
  const replies = await c.multi().incr('n:c').incr('n:c').exec();
  if (replies[1] !== replies[0] + 1) throw new Error('multi ' + JSON.stringify(replies));
  await c.hSet('n:h', { a: '1', b: '2' });
  const h = await c.hGetAll('n:h');
  if (h.a !== '1' || h.b !== '2') throw new Error('hash');
  const [x, y] = await Promise.all([c.incr('n:p'), c.incr('n:p')]);
  if (y !== x + 1) throw new Error('pipeline');
  if ((await c.eval("return redis.call('get', KEYS[1])", { keys: ['n:k'] })) !== 'v') throw new Error('eval');
  const sub = c.duplicate();
  await sub.connect();
  const got = new Promise((resolve) => sub.subscribe('n:ch', (message) => resolve(message)));
  await new Promise((r) => setTimeout(r, 100));
  for (let i = 0; i < 100 && (await c.publish('n:ch', 'hi')) === 0; i++) await new Promise((r) => setTimeout(r, 50));
  if ((await got) !== 'hi') throw new Error('pubsub');
  // Leaving the last channel leaves subscriber mode: the same connection serves commands again.
  await sub.unsubscribe('n:ch');
  if ((await sub.get('n:k')) !== 'v') throw new Error('after unsubscribe');
  await sub.quit();
  await c.quit();
  console.log('ok');
}

main().catch((e) => { console.error(e); process.exit(1); });
