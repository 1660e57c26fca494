// A second page of the application, with no close handler: it goes back to the page before.
console.log('second page');
history.back();
