// The delegations page's rules, without the page: which delegations the account gave and which
// it received, and a permission's title.

export const TITLES = { read: 'Read', edit: 'Edit', send: 'Send' };

export function permissionTitle(p) { return TITLES[p] || p; }

// The delegations split by direction: given (the account shares its mailbox; me lower-case)
// and received (a mailbox shared with it).
export function splitDelegations(list, me) {
  var given = [], received = [];
  (list || []).forEach(function (d) {
    if ((d.delegator_email || '').toLowerCase() === me) given.push(d);
    else received.push(d);
  });
  return { given: given, received: received };
}
