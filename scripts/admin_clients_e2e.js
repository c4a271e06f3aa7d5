// The admin API driven through two published npm clients of the peer's API, with only the calls
// they make: stubs created, called with fetch, the journal read and counted, scenarios, reset.
'use strict';
const assert = require('node:assert/strict');
const { WireMock } = require('wiremock-captain');
const { WireMockRestClient } = require('wiremock-rest-client');

const base = process.argv[2];

async function main() {
  const captain = new WireMock(base);
  const rest = new WireMockRestClient(base, { logLevel: 'silent' });

  await captain.clearAll();
  await captain.register({ method: 'GET', endpoint: '/users/1' },
                         { status: 200, body: { id: 1, name: 'Ann' } });
  await captain.register({ method: 'POST', endpoint: '/users', body: { name: 'Bo' } },
                         { status: 201, body: { made: true } });
  let reply = await fetch(base + '/users/1');
  assert.equal(reply.status, 200);
  assert.deepEqual(await reply.json(), { id: 1, name: 'Ann' });
  reply = await fetch(base + '/users', { method: 'POST', body: JSON.stringify({ name: 'Bo' }),
                                         headers: { 'Content-Type': 'application/json' } });
  assert.equal(reply.status, 201);
  reply = await fetch(base + '/users/999');
  assert.equal(reply.status, 404);

  const calls = await captain.getRequestsForAPI('GET', '/users/1');
  assert.equal(calls.length, 1);
  const unmatched = await captain.getUnmatchedRequests();
  assert.equal(unmatched.length, 1);
  assert.equal(unmatched[0].url, '/users/999');
  assert.equal((await captain.getAllMappings()).length, 2);

  const count = await rest.requests.getCount({ method: 'POST', urlPath: '/users' });
  assert.equal(count.count, 1);
  const found = await rest.requests.findRequests({ urlPath: '/users/1' });
  assert.equal(found.requests.length, 1);
  const all = await rest.requests.getAllRequests();
  assert.equal(all.meta.total, 3);

  const made = await rest.mappings.createMapping({
    scenarioName: 'todo', requiredScenarioState: 'Started', newScenarioState: 'added',
    request: { method: 'GET', url: '/todo' }, response: { body: 'empty' } });
  await rest.mappings.createMapping({
    scenarioName: 'todo', requiredScenarioState: 'added',
    request: { method: 'GET', url: '/todo' }, response: { body: 'one item' } });
  assert.equal(await (await fetch(base + '/todo')).text(), 'empty');
  assert.equal(await (await fetch(base + '/todo')).text(), 'one item');
  const scenarios = await captain.getAllScenarios();
  assert.equal(scenarios[0].state, 'added');
  await rest.scenarios.resetAllScenarios();
  assert.equal(await (await fetch(base + '/todo')).text(), 'empty');
  await rest.scenarios.setScenarioState('todo', 'added');
  assert.equal(await (await fetch(base + '/todo')).text(), 'one item');

  const got = await rest.mappings.getMapping(made.id);
  assert.equal(got.id, made.id);
  await rest.mappings.updateMapping(made.id, { request: { url: '/todo2' }, response: { body: 'x' } });
  assert.equal(await (await fetch(base + '/todo2')).text(), 'x');
  await rest.mappings.deleteMapping(made.id);
  assert.equal((await fetch(base + '/todo2')).status, 404);

  await captain.clearAll();
  assert.equal((await captain.getAllMappings()).length, 0);
  assert.equal((await captain.getAllRequests()).length, 0);
  await rest.mappings.resetAllMappings();
  await rest.requests.deleteAllRequests();
  console.log('admin API through wiremock-captain and wiremock-rest-client: ok');
}

main().catch((e) => { console.error(e); process.exit(1); });
