// A page loaded at an address whose host is written in upper case: what it sees of itself and of
// the host.
const ipc = window.__QUORVEL_IPC__;
console.log('upper page ' + location.href + ' desktop ' + (ipc !== undefined));
if (ipc) {
  ipc.call('machine_id').then(
    (machine) => console.log('upper machine_id ' + typeof machine),
    (error) => console.log('upper machine_id !! ' + error));
}
